#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tolvane/export.hpp>

struct spa_pod;
struct spa_type_info;

namespace pipewire::spa
{
    class pod_object_body;

    /// The SPA type ids of POD values.
    enum class pod_type : std::uint32_t
    {
        none = 1,
        boolean,
        id,
        num_int,
        num_long,
        num_float,
        num_double,
        string,
        bytes,
        rectangle,
        fraction,
        bitmap,
        array,
        structure,
        object,
        sequence,
        pointer,
        fd,
        choice,
        pod,
    };

    /// A handle on one POD value. Built from a pointer to const it copies the POD and owns the
    /// copy; built from a pointer to mutable memory it views that memory, which must outlive
    /// the handle. Movable, not copyable.
    ///
    /// Making a handle from a null pointer, and reading a handle that holds no POD (moved from,
    /// or after destroy() of its copy), are bugs in the caller: they stop the program with an
    /// assertion that says so, in every build type, never with a stray read. get() and
    /// get_type() yield null for such a handle instead.
    class TOLVANE_EXPORT pod
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// Views the POD at view, which must outlive the handle; writes go to that memory.
        explicit pod(spa_pod *view);
        /// Copies the POD at source, header and body; the handle owns the copy.
        explicit pod(const spa_pod *source);

        /// Takes over the other's POD; the other then holds none.
        pod(pod &&other) noexcept;
        /// Frees this handle's own copy, if it has one, then takes over the other's POD.
        pod &operator=(pod &&other) noexcept;
        ~pod();

        pod(const pod &) = delete;
        pod &operator=(const pod &) = delete;

        /// Frees this handle's own copy, if it has one; the handle then holds no POD, and a
        /// second call or the destructor frees nothing more.
        void destroy();

        /// The type of the value.
        [[nodiscard]] pod_type type() const;
        /// The body length, the 8 header bytes not included.
        [[nodiscard]] std::size_t size() const;
        /// The type's name in SPA's root type table, such as "Spa:Bool"; empty when the type
        /// id has no entry there.
        [[nodiscard]] std::string name() const;

        ///@{
        /// Typed access, for bool, float and std::string. Reading or writing the wrong type is
        /// a bug in the caller and stops the program with an assertion, in every build type.
        /// Nothing outside the POD's size is touched: a bool or float body shorter than 4 bytes
        /// reads as false or 0 and is not written, and a string ends at the size at the latest.
        template <typename T> [[nodiscard]] T as() const;
        template <typename T> void write(const T &value);
        ///@}

        /// The children of an array POD: float for an array of Spa:Float, std::int32_t for
        /// Spa:Int, std::uint32_t for Spa:Id. Empty (no vector) when the POD is not an array of
        /// that child type, such as a POD from another client of another shape; only the whole
        /// children inside the POD's size are read.
        template <typename T> [[nodiscard]] std::optional<std::vector<T>> as_array() const;

        /// Opens the POD as an object body (only pod_object_body is offered).
        template <typename T> [[nodiscard]] T body() const;

        /// The POD: the handle's own copy, or the memory it views; null when it holds none.
        [[nodiscard]] spa_pod *get() const;
        /// The type's entry in SPA's root type table; null when it has none, or when the handle
        /// holds no POD.
        [[nodiscard]] const spa_type_info *get_type() const;
    };

    // The forms the library compiles; the member templates document them.
    /// @cond
    template <> bool pod::as<bool>() const;
    template <> float pod::as<float>() const;
    template <> std::string pod::as<std::string>() const;
    template <> std::optional<std::vector<float>> pod::as_array<float>() const;
    template <> std::optional<std::vector<std::int32_t>> pod::as_array<std::int32_t>() const;
    template <> std::optional<std::vector<std::uint32_t>> pod::as_array<std::uint32_t>() const;
    template <> void pod::write<bool>(const bool &value);
    template <> void pod::write<float>(const float &value);
    template <> pod_object_body pod::body<pod_object_body>() const;
    /// @endcond
} // namespace pipewire::spa
