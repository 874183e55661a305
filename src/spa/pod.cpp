/*
 * Wraps an SPA POD as a view on someone else's memory or as an owned copy; the constness of the
 * constructor's pointer decides which. Scalar reads and writes require a handle that holds a POD
 * of the matching type, then copy bytes to or from its body. Array reads report a mismatch as an
 * empty optional instead. Writes change the POD in place, so through a view they change the
 * caller's memory.
 */
#include <tolvane/spa/pod.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spa/debug/types.h>
#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include "fatal.hpp"

namespace pipewire::spa
{
    struct pod::impl
    {
        spa_pod *pod{nullptr};
        // True only for a copy made here; destroy() frees nothing else.
        bool owned{false};
        // Looked up once at construction; null when SPA's type table does not know the type.
        const spa_type_info *type{nullptr};
    };

    namespace
    {
        // A boolean or float body shorter than its value is malformed; it reads as zero and is
        // never written, so that nothing outside the POD is touched.
        template <typename T> bool body_holds(const spa_pod *value)
        {
            // The size in a POD header counts the body alone, so it compares directly with the
            // value's size. A longer body passes.
            return value->size >= sizeof(T);
        }

        // The whole children of an array of child_type whose child size is sizeof(T).
        template <typename T>
        std::optional<std::vector<T>> array_of(const spa_pod *value, std::uint32_t child_type)
        {
            // The order matters: null first, then the type, then room for the child header that is
            // read next.
            if (value == nullptr || value->type != SPA_TYPE_Array || value->size < sizeof(spa_pod_array_body))
            {
                return std::nullopt;
            }
            const auto *body = static_cast<const spa_pod_array_body *>(SPA_POD_BODY_CONST(value));
            // The sizes must match exactly, since the count and the copy below both step by
            // sizeof(T).
            if (body->child.type != child_type || body->child.size != sizeof(T))
            {
                return std::nullopt;
            }
            // Rounds down: a float array of size 20 has (20 - 8) / 4 = 3 children, and one of size
            // 22 also has 3, its last two bytes ignored.
            const std::size_t count = (value->size - sizeof(spa_pod_array_body)) / sizeof(T);
            std::vector<T> children(count);
            // An empty vector may have a null data(), which memcpy must not receive even for zero
            // bytes.
            if (count > 0)
            {
                std::memcpy(children.data(), SPA_PTROFF(body, sizeof(spa_pod_array_body), const void),
                            count * sizeof(T));
            }
            return children;
        }
    } // namespace

    namespace
    {
        // Every accessor that reads the POD goes through here: a handle that holds none (moved
        // from, or destroyed) is a bug in the caller, reported by name instead of a null read.
        const spa_pod &held(const spa_pod *value)
        {
            // A string literal counts as true, so the text adds a message without changing the
            // condition.
            TOLVANE_REQUIRE(value != nullptr && "the spa::pod handle holds no POD (moved from or destroyed)");
            return *value;
        }
    } // namespace

    pod::pod(spa_pod *view) : m_impl(std::make_unique<impl>())
    {
        TOLVANE_REQUIRE(view != nullptr && "a spa::pod is made from a null pointer");
        // No copy is made: the caller's memory must outlive the handle and its reads.
        m_impl->pod = view;
        m_impl->type = spa_debug_type_find(nullptr, view->type);
    }

    pod::pod(const spa_pod *source) : m_impl(std::make_unique<impl>())
    {
        TOLVANE_REQUIRE(source != nullptr && "a spa::pod is made from a null pointer");
        // Allocates with malloc, which is why destroy() uses std::free and not delete.
        spa_pod *copy = spa_pod_copy(source);
        if (copy == nullptr)
        {
            throw std::bad_alloc();
        }
        m_impl->pod = copy;
        m_impl->owned = true;
        m_impl->type = spa_debug_type_find(nullptr, copy->type);
    }

    pod::pod(pod &&other) noexcept = default;

    pod &pod::operator=(pod &&other) noexcept
    {
        if (this != &other)
        {
            // Needed before the pointer is replaced: impl has no destructor, so dropping it would
            // leak an owned copy.
            destroy();
            m_impl = std::move(other.m_impl);
        }
        return *this;
    }

    pod::~pod()
    {
        destroy();
    }

    void pod::destroy()
    {
        // A view is left untouched and stays readable after destroy(); only an owned POD becomes
        // null.
        if (m_impl && m_impl->owned)
        {
            std::free(m_impl->pod);
            // A second destroy, or the destructor after an explicit one, must not free again.
            m_impl->pod = nullptr;
            m_impl->owned = false;
        }
    }

    pod_type pod::type() const
    {
        return static_cast<pod_type>(held(get()).type);
    }

    std::size_t pod::size() const
    {
        return held(get()).size;
    }

    std::string pod::name() const
    {
        // Called for its check alone, ahead of the reads through m_impl, which is null in a
        // moved-from handle.
        static_cast<void>(held(get()));
        if (m_impl->type == nullptr || m_impl->type->name == nullptr)
        {
            return {};
        }
        return m_impl->type->name;
    }

    template <> bool pod::as<bool>() const
    {
        TOLVANE_REQUIRE(type() == pod_type::boolean);
        // SPA stores a boolean as a 32-bit integer, so four bytes are needed, not sizeof(bool).
        if (!body_holds<std::int32_t>(m_impl->pod))
        {
            return false;
        }
        std::int32_t value{};
        std::memcpy(&value, SPA_POD_BODY(m_impl->pod), sizeof(value));
        // Any non-zero integer counts as true, not just 1.
        return value != 0;
    }

    template <> float pod::as<float>() const
    {
        TOLVANE_REQUIRE(type() == pod_type::num_float);
        if (!body_holds<float>(m_impl->pod))
        {
            return 0.0F;
        }
        float value{};
        // memcpy reads the bytes without treating the body as a float object, which the aliasing
        // rules would not allow for raw memory.
        std::memcpy(&value, SPA_POD_BODY(m_impl->pod), sizeof(value));
        return value;
    }

    template <> std::string pod::as<std::string>() const
    {
        TOLVANE_REQUIRE(type() == pod_type::string);
        // A body without its terminating NUL ends at the POD's size, not somewhere after it.
        const auto *text = static_cast<const char *>(SPA_POD_BODY(m_impl->pod));
        // A body of 'ab' plus NUL has size 3 and gives two characters; 'ab' alone has size 2 and
        // gives the same. Size 0 gives an empty string.
        return std::string(text, strnlen(text, size()));
    }

    template <> std::optional<std::vector<float>> pod::as_array<float>() const
    {
        // Passes get() directly, so a handle without a POD gives an empty optional here.
        return array_of<float>(get(), SPA_TYPE_Float);
    }

    template <> std::optional<std::vector<std::int32_t>> pod::as_array<std::int32_t>() const
    {
        return array_of<std::int32_t>(get(), SPA_TYPE_Int);
    }

    template <> std::optional<std::vector<std::uint32_t>> pod::as_array<std::uint32_t>() const
    {
        // Id and Int children are both four bytes wide; the child type alone tells them apart, so
        // neither reads as the other.
        return array_of<std::uint32_t>(get(), SPA_TYPE_Id);
    }

    template <> void pod::write<bool>(const bool &value)
    {
        TOLVANE_REQUIRE(type() == pod_type::boolean);
        if (!body_holds<std::int32_t>(m_impl->pod))
        {
            return;
        }
        // Widened first, so that all four bytes of the body are set and not just one.
        const std::int32_t stored = value ? 1 : 0;
        std::memcpy(SPA_POD_BODY(m_impl->pod), &stored, sizeof(stored));
    }

    template <> void pod::write<float>(const float &value)
    {
        TOLVANE_REQUIRE(type() == pod_type::num_float);
        if (!body_holds<float>(m_impl->pod))
        {
            return;
        }
        std::memcpy(SPA_POD_BODY(m_impl->pod), &value, sizeof(value));
    }

    spa_pod *pod::get() const
    {
        return m_impl ? m_impl->pod : nullptr;
    }

    const spa_type_info *pod::get_type() const
    {
        // The cached type outlives a freed POD inside m_impl, so the POD is tested too.
        return m_impl && m_impl->pod ? m_impl->type : nullptr;
    }
} // namespace pipewire::spa
