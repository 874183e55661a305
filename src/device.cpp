/*
 * Wraps a libpipewire device proxy with an owned description, and reads, sets and subscribes to
 * the device's parameters. Binding and describing go through shared templates in detail, which
 * reach the device's own libpipewire calls through the c_kind specialisation. The parameter
 * methods first check whether the proxy has been removed: setting then answers with -EPIPE, while
 * subscribing does nothing. Setting comes in two forms, one answering through a future and one
 * through a pending with an optional callback.
 */
#include <tolvane/device.hpp>
#include <tolvane/device_listener.hpp>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pipewire/type.h>

#include "bind.hpp"
#include "object_listener_impl.hpp"

namespace pipewire
{
    struct device::impl
    {
        // The base proxy's pointer under its device type; get() hands it out only while the base
        // still has a proxy.
        pw_device *device = nullptr;
        device_info info;
    };

    const std::string device::type = PW_TYPE_INTERFACE_Device;
    const std::uint32_t device::version = PW_VERSION_DEVICE;

    device::device(proxy &&base, device_info info) : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        m_impl->device = reinterpret_cast<pw_device *>(proxy::get());
    }

    device::device(device &&other) noexcept = default;
    device &device::operator=(device &&other) noexcept = default;
    device::~device() = default;

    const device_info &device::info() const
    {
        return m_impl->info;
    }

    // Null once libpipewire has destroyed the proxy on its own (the core disconnected).
    pw_device *device::get() const
    {
        return proxy::get() ? m_impl->device : nullptr;
    }

    // Has to be declared before anything instantiates c_kind<device_events>, so it stays above the
    // alias and the methods that use it.
    template <> struct detail::c_kind<device_events>
    {
        using object = device;
        using c_events = pw_device_events;
        static constexpr std::uint32_t events_version = PW_VERSION_DEVICE_EVENTS;

        static void add_listener(pw_device *raw, spa_hook *hook, const c_events *events, void *data)
        {
            pw_device_add_listener(raw, hook, events, data);
        }
        static void enum_params(pw_device *raw, std::uint32_t id)
        {
            // Starts at index 0 and asks for one result without a filter, so a parameter with four
            // values yields only its first.
            pw_device_enum_params(raw, 0, id, 0, 1, nullptr);
        }
        static pw_device_info *merge(pw_device_info *info, const pw_device_info *update)
        {
            // False adds the new change bits to the old ones: a mask of 1 merged with an update of
            // 2 gives 3, so no earlier change is forgotten.
            return pw_device_info_merge(info, update, false);
        }
        static void free(pw_device_info *info) { pw_device_info_free(info); }
        // The owned description is the view copied, so the two never differ.
        static device_info convert(const pw_device_info &info) { return view(info).copy(); }
        static device_info_view view(const pw_device_info &info)
        {
            // Properties and parameters both point into info, and the parameter array is bounded
            // by n_params; neither may be used after info is freed.
            return device_info_view{
                spa::dict_view{info.props},
                info.id,
                info.change_mask,
                param_list{info.params, info.n_params},
            };
        }
    };
    using device_kind = detail::c_kind<device_events>;

    std::future<std::map<std::uint32_t, spa::pod>> device::params() const
    {
        // The parameters asked for are those in the description stored at construction. A removed
        // device is passed on as null, so its stale pointer is not used.
        return detail::collect_params<device_kind>(removed() ? nullptr : get(), m_impl->info.params);
    }

    std::future<result<void>> device::set_param(std::uint32_t id, const spa::pod &param)
    {
        // Comes before get() is used below, which may return null for a device that is gone.
        if (removed())
        {
            return detail::refused(-EPIPE, "the device is gone");
        }
        // Refused here with -EINVAL, so a handle without a POD never reaches libpipewire.
        if (!param.get())
        {
            return detail::refused(-EINVAL, "the POD handle holds no POD");
        }
        // The call's return code goes along with the proxy, because the daemon's reply comes later
        // and has to be matched to this request.
        return detail::answer_of(proxy::get(), pw_device_set_param(get(), id, 0, param.get()));
    }

    pending<void> device::set_param(std::uint32_t id, const spa::pod &param,
                                    std::function<void(result<void>)> callback)
    {
        // Only the chosen branch is evaluated, so nothing is sent unless the device is there and
        // the handle holds a POD. The refusals are pendings that already have their answer, and
        // they take the callback below like any other.
        auto answer =
            removed() ? pending<void>{result<void>{tl::unexpected(error{0, -EPIPE, "the device is gone"})}}
            : !param.get() ? pending<void>{result<void>{
                                 tl::unexpected(error{0, -EINVAL, "the POD handle holds no POD"})}}
                           : detail::answer_later(
                                 proxy::get(), pw_device_set_param(get(), id, 0, param.get()), connection());
        if (callback)
        {
            answer.then(std::move(callback));
        }
        return answer;
    }

    // Gives no sign when the device has been removed. An empty list is still sent, with a count of
    // 0.
    void device::subscribe_params(const std::vector<std::uint32_t> &ids)
    {
        if (!removed())
        {
            // libpipewire takes the list as mutable but only reads it.
            std::vector<std::uint32_t> copy = ids;
            pw_device_subscribe_params(get(), copy.data(), static_cast<std::uint32_t>(copy.size()));
        }
    }

    std::future<result<device>> device::bind(pw_device *raw)
    {
        return detail::bind<detail::first_info<device_kind>>(raw);
    }

    std::future<result<device>> device::bind(pw_device *raw, pw_core *connection)
    {
        return detail::bind<detail::first_info<device_kind>>(raw, connection);
    }

    pending<device> device::bind_later(pw_device *raw, pw_core *connection)
    {
        return detail::bind_later<detail::first_info<device_kind>>(raw, connection);
    }

    // The view given to read borrows its data; whatever has to outlive the call must be taken with
    // copy().
    pending<void> device::describe(pw_device *raw, pw_core *connection,
                                   std::function<void(const device_info_view &)> read)
    {
        return detail::describe<device_kind>(raw, connection, std::move(read));
    }

    // Copies the properties and the parameter list, so the result no longer depends on the
    // libpipewire struct behind the view.
    device_info device_info_view::copy() const
    {
        return device_info{props.copy(), id, change_mask, params.copy()};
    }

    // Generates the listener's members for device events here, after the c_kind specialisation
    // they depend on.
    template class object_listener<device_events>;
} // namespace pipewire
