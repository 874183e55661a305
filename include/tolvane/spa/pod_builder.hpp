#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <tolvane/export.hpp>
#include <tolvane/spa/pod.hpp>

namespace pipewire::spa
{
    /// Builds one POD value into a buffer of its own, which grows as needed: scalars, arrays,
    /// structures and objects (such as a Props object for a node's set_param). Containers are
    /// opened with begin_object or begin_struct and closed with end(); inside an object each
    /// value follows the key() it belongs to. build() hands out a copy, so the builder may be
    /// reused after reset().
    ///
    ///   auto props = pod_builder{}
    ///                    .begin_object(SPA_TYPE_OBJECT_Props, SPA_PARAM_Props)
    ///                    .key(SPA_PROP_mute).boolean(false)
    ///                    .key(SPA_PROP_channelVolumes).float_array({0.125F, 0.125F})
    ///                    .end()
    ///                    .build();
    ///
    /// Misuse (a second value at the top level, a value inside an object without its key,
    /// end() with nothing open, build() before every container is closed or with nothing
    /// built) is a bug in the caller and stops the program with an assertion, in every build
    /// type. A buffer that cannot grow throws std::bad_alloc. Plain data, no thread of its own:
    /// use one builder from one thread at a time. A moved-from builder may only be destroyed or
    /// assigned.
    class TOLVANE_EXPORT pod_builder
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        pod_builder();
        ~pod_builder();
        /// Takes over the other's buffer and what it holds.
        pod_builder(pod_builder &&other) noexcept;
        /// Drops what this builder holds, then takes over the other's buffer.
        pod_builder &operator=(pod_builder &&other) noexcept;

        pod_builder(const pod_builder &) = delete;
        pod_builder &operator=(const pod_builder &) = delete;

        ///@{
        /// One value of the type the name says (None, Bool, Id, Int, Long, Float, Double,
        /// String): the top-level value, the next value of a structure, or the value of the key
        /// just given.
        pod_builder &none();
        pod_builder &boolean(bool value);
        pod_builder &id(std::uint32_t value);
        pod_builder &num_int(std::int32_t value);
        pod_builder &num_long(std::int64_t value);
        pod_builder &num_float(float value);
        pod_builder &num_double(double value);
        pod_builder &string(std::string_view value);
        ///@}

        ///@{
        /// Arrays of one child type; an empty vector makes an empty array of that type.
        pod_builder &float_array(const std::vector<float> &values);
        pod_builder &int_array(const std::vector<std::int32_t> &values);
        pod_builder &id_array(const std::vector<std::uint32_t> &values);
        ///@}

        /// An object of an object type (SPA_TYPE_OBJECT_Props, ...) and id (SPA_PARAM_Props,
        /// ...), holding key/value pairs until end().
        pod_builder &begin_object(std::uint32_t object_type, std::uint32_t object_id);
        /// The key of the next value of the innermost open object.
        pod_builder &key(std::uint32_t key, std::uint32_t flags = 0);
        /// A structure, holding values in order until end().
        pod_builder &begin_struct();
        /// Closes the innermost open container.
        pod_builder &end();

        /// A copy of the value built, which the returned pod owns.
        [[nodiscard]] pod build() const;
        /// Forgets what was built; the buffer is kept for the next value.
        void reset();
    };
} // namespace pipewire::spa
