/*
 * Builds a POD step by step in a growing buffer and returns it as an independent copy. The value
 * methods pass through impl::value, which enforces the order: one top-level value, and inside an
 * object a key before its value. begin_object and begin_struct open a frame that end() closes,
 * innermost first. build() is allowed once the top-level value is complete, and reset() makes the
 * builder ready for another.
 */
#include <tolvane/spa/pod.hpp>
#include <tolvane/spa/pod_builder.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>
#include <spa/utils/type.h>

#include "fatal.hpp"

namespace pipewire::spa
{
    struct pod_builder::impl
    {
        // 8-byte words: SPA aligns every POD to 8 bytes.
        std::vector<std::uint64_t> buffer;
        // Points into buffer, so its data and size must follow whenever buffer is resized.
        spa_pod_builder builder{};
        spa_pod_builder_callbacks callbacks{};
        // SPA links each open frame to its parent by address, so frames never move.
        std::vector<std::unique_ptr<spa_pod_frame>> frames;
        // Whether each open frame is an object, and whether its next value has its key.
        std::vector<bool> is_object;
        // Set by key() and used up by the next value; it concerns the innermost frame only.
        bool key_given = false;
        bool top_level_done = false;

        impl()
        {
            buffer.resize(64);
            spa_pod_builder_init(&builder, buffer.data(), capacity());
            // The callbacks go in after the init call, which overwrites the whole builder and
            // would drop them.
            callbacks.version = SPA_VERSION_POD_BUILDER_CALLBACKS;
            callbacks.overflow = &impl::grow;
            spa_pod_builder_set_callbacks(&builder, &callbacks, this);
        }

        [[nodiscard]] std::uint32_t capacity() const
        {
            // The cast loses nothing, because grow() refuses buffers beyond the 32-bit range.
            return static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
        }

        // SPA asks for room for size bytes in all; the frames hold offsets, so moving the
        // buffer is safe.
        static int grow(void *data, std::uint32_t size) noexcept
        {
            auto *self = static_cast<impl *>(data);
            try
            {
                std::size_t words = self->buffer.size();
                // Doubles until it fits: a request for 1500 bytes takes the first 64 words (512
                // bytes) through 1024 to 2048.
                while (words * sizeof(std::uint64_t) < size)
                {
                    words *= 2;
                }
                // Sizes are powers of two, so a request above 2^31 bytes ends at 2^32, one more
                // than the limit, and is refused.
                if (words * sizeof(std::uint64_t) > std::numeric_limits<std::uint32_t>::max())
                {
                    return -ENOMEM;
                }
                self->buffer.resize(words);
            }
            catch (const std::bad_alloc &)
            {
                // The caller is C code, so the exception becomes an error code here and check()
                // turns it back into one.
                return -ENOMEM;
            }
            // resize() kept the written words but may have moved them; SPA goes on writing through
            // this pointer after the callback returns.
            self->builder.data = self->buffer.data();
            self->builder.size = self->capacity();
            return 0;
        }

        // Checks where the next value may go, then adds it.
        template <typename Add> void value(Add &&add)
        {
            if (frames.empty())
            {
                // A second value outside any frame fails here, which keeps the buffer to a single
                // POD.
                TOLVANE_REQUIRE(!top_level_done);
                top_level_done = true;
            }
            else if (is_object.back())
            {
                // Values in a struct need no key and skip both branches.
                TOLVANE_REQUIRE(key_given);
                key_given = false;
            }
            check(add(&builder));
        }

        static void check(int res)
        {
            if (res < 0)
            {
                // The state changed before the failed call is not rolled back; reset() gives a
                // fresh start.
                throw std::bad_alloc();
            }
        }

        template <typename T> void array(std::uint32_t child_type, const std::vector<T> &values)
        {
            value(
                [&](spa_pod_builder *b)
                {
                    return spa_pod_builder_array(b, sizeof(T), child_type,
                                                 static_cast<std::uint32_t>(values.size()), values.data());
                });
        }

        void push(bool object, std::uint32_t object_type, std::uint32_t object_id)
        {
            // Allocated before the call because SPA keeps the frame's address while the container
            // is open.
            auto frame = std::make_unique<spa_pod_frame>();
            value(
                [&](spa_pod_builder *b)
                {
                    return object ? spa_pod_builder_push_object(b, frame.get(), object_type, object_id)
                                  : spa_pod_builder_push_struct(b, frame.get());
                });
            // Recorded only after value() has run: the new container is itself a value, and has to
            // be checked against its parent, not against itself.
            frames.push_back(std::move(frame));
            is_object.push_back(object);
            key_given = false;
        }
    };

    pod_builder::pod_builder() : m_impl(std::make_unique<impl>()) {}
    pod_builder::~pod_builder() = default;
    // The builder's callbacks point at the impl record, which a move hands on in place.
    pod_builder::pod_builder(pod_builder &&other) noexcept = default;
    pod_builder &pod_builder::operator=(pod_builder &&other) noexcept = default;

    pod_builder &pod_builder::none()
    {
        m_impl->value([](spa_pod_builder *b) { return spa_pod_builder_none(b); });
        return *this;
    }

    pod_builder &pod_builder::boolean(bool value)
    {
        m_impl->value([&](spa_pod_builder *b) { return spa_pod_builder_bool(b, value); });
        return *this;
    }

    pod_builder &pod_builder::id(std::uint32_t value)
    {
        m_impl->value([&](spa_pod_builder *b) { return spa_pod_builder_id(b, value); });
        return *this;
    }

    pod_builder &pod_builder::num_int(std::int32_t value)
    {
        m_impl->value([&](spa_pod_builder *b) { return spa_pod_builder_int(b, value); });
        return *this;
    }

    pod_builder &pod_builder::num_long(std::int64_t value)
    {
        m_impl->value([&](spa_pod_builder *b) { return spa_pod_builder_long(b, value); });
        return *this;
    }

    pod_builder &pod_builder::num_float(float value)
    {
        m_impl->value([&](spa_pod_builder *b) { return spa_pod_builder_float(b, value); });
        return *this;
    }

    pod_builder &pod_builder::num_double(double value)
    {
        m_impl->value([&](spa_pod_builder *b) { return spa_pod_builder_double(b, value); });
        return *this;
    }

    pod_builder &pod_builder::string(std::string_view value)
    {
        m_impl->value(
            [&](spa_pod_builder *b) {
                // The length is explicit, so the view needs no terminating NUL; SPA appends one.
                return spa_pod_builder_string_len(b, value.data(), static_cast<std::uint32_t>(value.size()));
            });
        return *this;
    }

    pod_builder &pod_builder::float_array(const std::vector<float> &values)
    {
        m_impl->array(SPA_TYPE_Float, values);
        return *this;
    }

    pod_builder &pod_builder::int_array(const std::vector<std::int32_t> &values)
    {
        m_impl->array(SPA_TYPE_Int, values);
        return *this;
    }

    pod_builder &pod_builder::id_array(const std::vector<std::uint32_t> &values)
    {
        m_impl->array(SPA_TYPE_Id, values);
        return *this;
    }

    pod_builder &pod_builder::begin_object(std::uint32_t object_type, std::uint32_t object_id)
    {
        m_impl->push(true, object_type, object_id);
        return *this;
    }

    pod_builder &pod_builder::key(std::uint32_t key, std::uint32_t flags)
    {
        // Needs an object as the innermost frame and no key still waiting, so two keys in a row
        // fail.
        TOLVANE_REQUIRE(!m_impl->is_object.empty() && m_impl->is_object.back() && !m_impl->key_given);
        impl::check(spa_pod_builder_prop(&m_impl->builder, key, flags));
        // Comes after the check, so a key that could not be written does not count as given.
        m_impl->key_given = true;
        return *this;
    }

    pod_builder &pod_builder::begin_struct()
    {
        // The zeros are unused: push() reads the type and id for objects only.
        m_impl->push(false, 0, 0);
        return *this;
    }

    pod_builder &pod_builder::end()
    {
        // A key without its value would leave the object incomplete, so it blocks the close.
        TOLVANE_REQUIRE(!m_impl->frames.empty() && !m_impl->key_given);
        // SPA completes the container through its frame, so the frame is released only afterwards.
        spa_pod_builder_pop(&m_impl->builder, m_impl->frames.back().get());
        m_impl->frames.pop_back();
        m_impl->is_object.pop_back();
        return *this;
    }

    pod pod_builder::build() const
    {
        TOLVANE_REQUIRE(m_impl->top_level_done && m_impl->frames.empty());
        // The only top-level value starts at offset 0, so the start of the buffer is the POD.
        const auto *built = reinterpret_cast<const spa_pod *>(m_impl->buffer.data());
        // The const pointer selects the copying constructor. A non-const one would give a view
        // that the next growth or reset invalidates.
        return pod{built};
    }

    void pod_builder::reset()
    {
        m_impl->frames.clear();
        m_impl->is_object.clear();
        m_impl->key_given = false;
        m_impl->top_level_done = false;
        // Starts again at the front of the buffer and keeps its grown size, so a later POD of
        // similar size needs no new growth.
        spa_pod_builder_init(&m_impl->builder, m_impl->buffer.data(), m_impl->capacity());
        // The init call cleared the callbacks; without them a value past the capacity would fail
        // instead of growing the buffer.
        spa_pod_builder_set_callbacks(&m_impl->builder, &m_impl->callbacks, m_impl.get());
    }
} // namespace pipewire::spa
