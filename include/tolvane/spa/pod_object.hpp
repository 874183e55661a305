#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tolvane/export.hpp>
#include <tolvane/spa/pod.hpp>

struct spa_pod_object_body;
struct spa_pod_prop;
struct spa_type_info;

namespace pipewire::spa
{
    /// One property of an object POD: key, flags and a value that lies inside the object. A
    /// view: the object's memory must outlive it and every value view made from it.
    class TOLVANE_EXPORT pod_prop
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// Looks the key up in the key table of object_type (the root table when that entry has
        /// none). A null object_type leaves the key without an entry.
        pod_prop(spa_pod_prop *property, const spa_type_info *object_type);

        /// Takes over the other's view; the other may then only be destroyed or assigned to.
        pod_prop(pod_prop &&other) noexcept;
        /// Takes over the other's view.
        pod_prop &operator=(pod_prop &&other) noexcept;
        ~pod_prop();

        pod_prop(const pod_prop &) = delete;
        pod_prop &operator=(const pod_prop &) = delete;

        /// The key's name, such as "Spa:Pod:Object:Param:Props:volume"; empty when the key has
        /// no entry in the object type's table.
        [[nodiscard]] std::string name() const;
        /// The key, such as SPA_PROP_volume.
        [[nodiscard]] std::uint32_t key() const;
        /// The property's flags (SPA_POD_PROP_FLAG_READONLY, ...).
        [[nodiscard]] std::uint32_t flags() const;
        /// A view of the value inside the object: a write through it changes the object.
        [[nodiscard]] pod value() const;

        /// The property viewed, inside the object's memory.
        [[nodiscard]] spa_pod_prop *get() const;
        /// The key's entry in the object type's table; null when it has none.
        [[nodiscard]] const spa_type_info *get_type() const;
    };

    class pod_object_body;

    /// A position in an object body. A walk from begin to end visits, in stored order, every
    /// property up to the first one that does not lie wholly inside the body; incrementing the
    /// end position leaves it there. Dereferencing a position outside the body throws
    /// std::out_of_range instead of reading past the body.
    class TOLVANE_EXPORT pod_object_body_iterator
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// A position in body, whose size (in bytes) bounds the walk; begin() and end() make them.
        pod_object_body_iterator(std::size_t size, spa_pod_prop *position, const pod_object_body &body);

        /// Takes over the other's position; the other may then only be destroyed or assigned to.
        pod_object_body_iterator(pod_object_body_iterator &&other) noexcept;
        /// Takes over the other's position.
        pod_object_body_iterator &operator=(pod_object_body_iterator &&other) noexcept;
        ~pod_object_body_iterator();

        pod_object_body_iterator(const pod_object_body_iterator &) = delete;
        pod_object_body_iterator &operator=(const pod_object_body_iterator &) = delete;

        /// The property at this position; throws std::out_of_range outside the body.
        [[nodiscard]] pod_prop operator*() const;
        /// The property on the heap, so that it->name() reaches the pod_prop operations.
        [[nodiscard]] std::unique_ptr<pod_prop> operator->() const;
        /// Moves to the next property; the end position stays where it is.
        pod_object_body_iterator &operator++();
        /// Compares positions only.
        [[nodiscard]] bool operator!=(const pod_object_body_iterator &other) const;

        /// The current position; for the end position this may lie up to 7 bytes past the body
        /// and must not be read through.
        [[nodiscard]] spa_pod_prop *get() const;
    };

    /// A view of the body of one object POD: object type, object id and the properties that
    /// lie wholly inside the body, in stored order. The pod it was opened from must stay alive
    /// and in place while the body, its iterators and property handles are used. Nothing is
    /// ever read outside the body, whatever bytes it holds.
    class TOLVANE_EXPORT pod_object_body
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The POD's type is not tested; callers open object PODs.
        explicit pod_object_body(const pod &object);

        /// Takes over the other's view; the other may then only be destroyed or assigned to.
        pod_object_body(pod_object_body &&other) noexcept;
        /// Takes over the other's view.
        pod_object_body &operator=(pod_object_body &&other) noexcept;
        ~pod_object_body();

        pod_object_body(const pod_object_body &) = delete;
        pod_object_body &operator=(const pod_object_body &) = delete;

        /// Whether a property with the key lies inside the body.
        [[nodiscard]] bool has(std::uint32_t key) const;
        /// The first property with the key, in stored order; throws std::out_of_range with
        /// "object with key does not exist" when there is none.
        [[nodiscard]] pod_prop at(std::uint32_t key) const;

        /// The first property's position.
        [[nodiscard]] pod_object_body_iterator begin() const;
        /// The position after the last property that lies wholly inside the body.
        [[nodiscard]] pod_object_body_iterator end() const;

        ///@{
        /// The object type id and object id; 0 when the body is too short to hold them.
        [[nodiscard]] std::uint32_t type() const;
        [[nodiscard]] std::uint32_t id() const;
        ///@}

        /// The body viewed, inside the pod's memory.
        [[nodiscard]] spa_pod_object_body *get() const;
        /// The object type's entry in the root type table; null when it has none, or when the
        /// body is too short to hold a type.
        [[nodiscard]] const spa_type_info *get_type() const;
    };
} // namespace pipewire::spa
