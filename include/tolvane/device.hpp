#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pipewire/device.h>

#include "export.hpp"
#include "param_info.hpp"
#include "pending.hpp"
#include "proxy.hpp"
#include "spa/dict.hpp"
#include "spa/pod.hpp"

struct pw_core;

namespace pipewire
{
    /// A device's description, as the daemon sends it (pw_device_info).
    struct device_info
    {
        spa::dict props;                ///< its properties, such as device.name and device.api
        std::uint32_t id{};             ///< its global id
        std::uint64_t change_mask{};    ///< the fields the description changed (PW_DEVICE_CHANGE_MASK_*)
        std::vector<param_info> params; ///< the parameters it has
    };

    /// A device's description read in place: the fields of device_info, with the properties and
    /// the parameter list as views into the message libpipewire delivered. Valid only while the
    /// callback that receives it runs (see registry::describe); copy() keeps it.
    struct device_info_view
    {
        spa::dict_view props;        ///< its properties, such as device.name and device.api
        std::uint32_t id{};          ///< its global id
        std::uint64_t change_mask{}; ///< the fields the description changed (PW_DEVICE_CHANGE_MASK_*)
        param_list params;           ///< the parameters it has

        /// The same description, owned.
        [[nodiscard]] TOLVANE_EXPORT device_info copy() const;
    };

    /// A bound device (a sound card, a Bluetooth device, or one another client exports) with the
    /// newest description the daemon had sent when its binding was read (never updated after that; a
    /// device_listener receives the later ones).
    class TOLVANE_EXPORT device final : public proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The libpipewire type behind the proxy.
        using raw_type = pw_device;
        /// The type the registry announces a device with (PW_TYPE_INTERFACE_Device).
        static const std::string type;
        /// The interface version this library binds (PW_VERSION_DEVICE).
        static const std::uint32_t version;
        /// Its description read in place (registry::describe).
        using info_view = device_info_view;

        /// Wraps a confirmed proxy with its description; bind() makes devices this way.
        device(proxy &&base, device_info info);
        /// Takes over the other device, which may then only be destroyed or assigned to.
        device(device &&other) noexcept;
        /// Destroys the proxy held so far, then takes over the other device.
        device &operator=(device &&other) noexcept;
        ~device() override;

        /// The description received while binding; copy it to keep it beyond this object.
        [[nodiscard]] const device_info &info() const;
        /// The libpipewire device, still owned by this object; null when it owns no proxy.
        [[nodiscard]] pw_device *get() const;

        /// Asks for the first value of every parameter the description lists. The future
        /// yields what has arrived when it is read: run a round trip in between. A removed()
        /// device is not asked and yields an empty map.
        [[nodiscard]] std::future<std::map<std::uint32_t, spa::pod>> params() const;
        /// As node::set_param: the deferred result is the daemon's refusal with its message, or
        /// success once a sync sent after the parameter is done. Read it after a round trip.
        /// A device that another client implements (exports) refuses on its own side, and the
        /// daemon does not pass that on: such a refusal reads as success.
        std::future<result<void>> set_param(std::uint32_t id, const spa::pod &param);
        /// As set_param above, with the answer handed to callback when it arrives (see pending),
        /// on the loop's thread: keep the pending while it waits. A request that cannot be sent
        /// is answered at once, inside this call. An empty callback leaves the answer in the
        /// pending, to be read with take().
        [[nodiscard]] pending<void> set_param(std::uint32_t id, const spa::pod &param,
                                              std::function<void(result<void>)> callback);
        /// Asks the daemon to send the current value of each listed parameter now, and again
        /// whenever it changes, as param events to this device's listeners (device_listener), until
        /// the device goes. A new call replaces the list; an empty list ends the subscription.
        /// Returns at once; does nothing once removed().
        void subscribe_params(const std::vector<std::uint32_t> &ids);

        /// A listener for this device's events (device_listener).
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        /// Waits for the proxy's confirmation and the first description; read it after a
        /// round trip (registry::bind with update_strategy::sync does one).
        [[nodiscard]] static std::future<result<device>> bind(pw_device *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<device>> bind(pw_device *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<device> bind_later(pw_device *raw, pw_core *connection);
        /// Reads a fresh proxy's first description and lets the proxy go (registry::describe
        /// makes the proxy; see there).
        [[nodiscard]] static pending<void> describe(pw_device *raw, pw_core *connection,
                                                    std::function<void(const device_info_view &)> read);
    };
} // namespace pipewire
