#include <tolvane/device.hpp>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"

namespace pipewire
{
    struct device::impl
    {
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

    namespace
    {
        struct device_kind
        {
            using object = device;
            using c_events = pw_device_events;

            static void add_listener(pw_device *raw, spa_hook *hook, const c_events *events, void *data)
            {
                pw_device_add_listener(raw, hook, events, data);
            }
            static void enum_params(pw_device *raw, std::uint32_t id)
            {
                pw_device_enum_params(raw, 0, id, 0, 1, nullptr);
            }
            static device_info convert(const pw_device_info &info)
            {
                return device_info{
                    detail::convert_props(info.props),
                    info.id,
                    info.change_mask,
                    detail::convert_params(info.params, info.n_params),
                };
            }
        };
    } // namespace

    std::future<std::map<std::uint32_t, spa::pod>> device::params() const
    {
        return detail::collect_params<device_kind>(removed() ? nullptr : get(), m_impl->info.params);
    }

    void device::set_param(std::uint32_t id, const spa::pod &param)
    {
        if (!removed())
        {
            pw_device_set_param(get(), id, 0, param.get());
        }
    }

    std::future<result<device>> device::bind(pw_device *raw)
    {
        return detail::bind<detail::first_info<device_kind>>(raw);
    }
} // namespace pipewire
