/*
 * Gives keyed and sequential access to the properties of a SPA object POD, reading them where they
 * lie in memory. A body takes its start and size from a pod; at() and has() search it, while
 * begin() and end() hand out iterators that step through it. Both ways share two offset helpers:
 * one decides whether a property fits, the other finds the next, and the second may be called only
 * after the first has said yes. Bodies, iterators and properties keep plain pointers, so the POD's
 * memory must outlive them.
 */
#include <tolvane/spa/pod_object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <spa/debug/types.h>
#include <spa/pod/pod.h>

namespace pipewire::spa
{
    namespace
    {
        // Bounds are worked out on offsets from the body start, never on pointers past the
        // end, so that no size a POD claims can make the arithmetic wrap.
        constexpr std::size_t first_offset = sizeof(spa_pod_object_body);
        // 16 bytes: the key, the flags and the value's own header. The size in that header counts
        // only what follows it.
        constexpr std::size_t prop_header = sizeof(spa_pod_prop);

        spa_pod_prop *prop_at(spa_pod_object_body *body, std::size_t offset)
        {
            // The end position may lie a few bytes past an unpadded body; as an integer it is
            // only compared, never read through.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            return reinterpret_cast<spa_pod_prop *>(reinterpret_cast<std::uintptr_t>(body) + offset);
        }

        // A position before the body wraps to a huge offset, which no body contains.
        std::size_t offset_of(const spa_pod_object_body *body, const spa_pod_prop *position)
        {
            return reinterpret_cast<std::uintptr_t>(position) - reinterpret_cast<std::uintptr_t>(body);
        }

        // The key, flags and value header fit, and so does the value body.
        bool is_inside(spa_pod_object_body *body, std::size_t size, std::size_t offset)
        {
            // The offset is compared first, since size - offset would wrap for an offset past the
            // end. Passing both tests is also what allows the value size to be read below.
            if (offset > size || size - offset < prop_header)
            {
                return false;
            }
            const std::size_t value_size = prop_at(body, offset)->value.size;
            // With size 28 and offset 8, 20 bytes are left: a 4-byte value needs 16 + 4 and just
            // fits, an 8-byte value needs 24 and does not.
            return prop_header + value_size <= size - offset;
        }

        // Only for a slot that is inside; the step then ends at most 7 bytes past the body.
        std::size_t next_offset(spa_pod_object_body *body, std::size_t offset)
        {
            const std::size_t length = prop_header + prop_at(body, offset)->value.size;
            // Properties start on 8-byte boundaries. A 4-byte value at offset 8 gives a length of
            // 20, rounded up to 24, so the next slot is at 32, even when an unpadded body ends at
            // 28.
            return offset + ((length + 7) & ~std::size_t{7});
        }

        const char *const missing_key = "object with key does not exist";
    } // namespace

    // pod_prop

    struct pod_prop::impl
    {
        spa_pod_prop *property{nullptr};
        const spa_type_info *key{nullptr};
    };

    // Neither this constructor nor the accessors check bounds, so the caller must first make sure
    // that the property lies inside its body.
    pod_prop::pod_prop(spa_pod_prop *property, const spa_type_info *object_type)
        : m_impl(std::make_unique<impl>())
    {
        m_impl->property = property;
        // Without an object type there is no key table to search. An entry without a key
        // table leaves values null, and the lookup then searches the root table.
        if (object_type != nullptr)
        {
            m_impl->key = spa_debug_type_find(object_type->values, property->key);
        }
    }

    pod_prop::pod_prop(pod_prop &&other) noexcept = default;
    pod_prop &pod_prop::operator=(pod_prop &&other) noexcept = default;
    pod_prop::~pod_prop() = default;

    std::string pod_prop::name() const
    {
        if (m_impl->key == nullptr || m_impl->key->name == nullptr)
        {
            return {};
        }
        return m_impl->key->name;
    }

    std::uint32_t pod_prop::key() const
    {
        return m_impl->property->key;
    }

    std::uint32_t pod_prop::flags() const
    {
        return m_impl->property->flags;
    }

    pod pod_prop::value() const
    {
        return pod(&m_impl->property->value);
    }

    spa_pod_prop *pod_prop::get() const
    {
        return m_impl->property;
    }

    const spa_type_info *pod_prop::get_type() const
    {
        return m_impl->key;
    }

    // pod_object_body_iterator

    struct pod_object_body_iterator::impl
    {
        std::size_t size{0};
        spa_pod_prop *position{nullptr};
        spa_pod_object_body *body{nullptr};
        const spa_type_info *type{nullptr};
    };

    // Stores the position unchecked; dereferencing and stepping check it. The body pointer and
    // type are copied out, so the iterator does not depend on the lifetime of the pod_object_body
    // it came from.
    pod_object_body_iterator::pod_object_body_iterator(std::size_t size, spa_pod_prop *position,
                                                       const pod_object_body &body)
        : m_impl(std::make_unique<impl>())
    {
        m_impl->size = size;
        m_impl->position = position;
        m_impl->body = body.get();
        m_impl->type = body.get_type();
    }

    pod_object_body_iterator::pod_object_body_iterator(pod_object_body_iterator &&other) noexcept = default;
    pod_object_body_iterator &
    pod_object_body_iterator::operator=(pod_object_body_iterator &&other) noexcept = default;
    pod_object_body_iterator::~pod_object_body_iterator() = default;

    pod_prop pod_object_body_iterator::operator*() const
    {
        // The end position fails this test too, so dereferencing end() throws instead of reading
        // past the body.
        if (!is_inside(m_impl->body, m_impl->size, offset_of(m_impl->body, m_impl->position)))
        {
            throw std::out_of_range("iterator does not stand on a property inside the object");
        }
        return pod_prop(m_impl->position, m_impl->type);
    }

    std::unique_ptr<pod_prop> pod_object_body_iterator::operator->() const
    {
        return std::make_unique<pod_prop>(**this);
    }

    pod_object_body_iterator &pod_object_body_iterator::operator++()
    {
        const std::size_t offset = offset_of(m_impl->body, m_impl->position);
        // At the end, or on a property that does not fit, the position stays put, so further
        // increments do nothing.
        if (is_inside(m_impl->body, m_impl->size, offset))
        {
            m_impl->position = prop_at(m_impl->body, next_offset(m_impl->body, offset));
        }
        return *this;
    }

    bool pod_object_body_iterator::operator!=(const pod_object_body_iterator &other) const
    {
        return m_impl->position != other.m_impl->position;
    }

    spa_pod_prop *pod_object_body_iterator::get() const
    {
        return m_impl->position;
    }

    // pod_object_body

    struct pod_object_body::impl
    {
        std::size_t size{0};
        spa_pod_object_body *body{nullptr};
        const spa_type_info *type{nullptr};

        // The offset of the first property with the key that lies inside the body.
        [[nodiscard]] std::optional<std::size_t> find(std::uint32_t key) const
        {
            // A property that overruns the body ends the walk, because its size cannot be used to
            // find the next one. A step is at least 16 bytes, so the loop terminates.
            for (std::size_t offset = first_offset; is_inside(body, size, offset);
                 offset = next_offset(body, offset))
            {
                if (prop_at(body, offset)->key == key)
                {
                    return offset;
                }
            }
            return std::nullopt;
        }
    };

    // Does not check that the POD is an object; the caller must know that.
    pod_object_body::pod_object_body(const pod &object) : m_impl(std::make_unique<impl>())
    {
        m_impl->size = object.size();
        m_impl->body = reinterpret_cast<spa_pod_object_body *>(SPA_POD_BODY(object.get()));
        // A body under 8 bytes has no type to read. The type stays null, and as the first offset
        // already lies past the end, lookups find nothing and begin() equals end().
        if (m_impl->size >= sizeof(spa_pod_object_body))
        {
            m_impl->type = spa_debug_type_find(nullptr, m_impl->body->type);
        }
    }

    pod_object_body::pod_object_body(pod_object_body &&other) noexcept = default;
    pod_object_body &pod_object_body::operator=(pod_object_body &&other) noexcept = default;
    pod_object_body::~pod_object_body() = default;

    bool pod_object_body::has(std::uint32_t key) const
    {
        return m_impl->find(key).has_value();
    }

    pod_prop pod_object_body::at(std::uint32_t key) const
    {
        const auto offset = m_impl->find(key);
        if (!offset)
        {
            throw std::out_of_range(missing_key);
        }
        return pod_prop(prop_at(m_impl->body, *offset), m_impl->type);
    }

    pod_object_body_iterator pod_object_body::begin() const
    {
        return pod_object_body_iterator(m_impl->size, prop_at(m_impl->body, first_offset), *this);
    }

    // Walks the whole body, so a hand-written loop does well to keep the result. The end is where
    // stepping stops, not the body size: with one 4-byte value in a 28-byte body, ++ arrives at
    // offset 32, and a marker at 28 would never compare equal.
    pod_object_body_iterator pod_object_body::end() const
    {
        std::size_t offset = first_offset;
        while (is_inside(m_impl->body, m_impl->size, offset))
        {
            offset = next_offset(m_impl->body, offset);
        }
        return pod_object_body_iterator(m_impl->size, prop_at(m_impl->body, offset), *this);
    }

    std::uint32_t pod_object_body::type() const
    {
        return m_impl->size >= sizeof(spa_pod_object_body) ? m_impl->body->type : 0;
    }

    std::uint32_t pod_object_body::id() const
    {
        return m_impl->size >= sizeof(spa_pod_object_body) ? m_impl->body->id : 0;
    }

    spa_pod_object_body *pod_object_body::get() const
    {
        return m_impl->body;
    }

    const spa_type_info *pod_object_body::get_type() const
    {
        return m_impl->type;
    }

    template <> pod_object_body pod::body<pod_object_body>() const
    {
        return pod_object_body(*this);
    }
} // namespace pipewire::spa
