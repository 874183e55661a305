// Feeds arbitrary bytes to the POD and object views: once as a whole POD (header and body,
// the claimed size clamped to the bytes there are) and once as the body of an object POD.
// The views must never read outside the memory, and the walk, has and at must agree.

#include <tolvane/spa/pod.hpp>
#include <tolvane/spa/pod_object.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spa/pod/pod.h>

using pipewire::spa::pod;
using pipewire::spa::pod_object_body;
using pipewire::spa::pod_prop;
using pipewire::spa::pod_type;

namespace
{
    struct free_deleter
    {
        void operator()(void *memory) const { std::free(memory); }
    };

    // A check the fuzzer reports as a finding.
    void require(bool condition)
    {
        if (!condition)
        {
            std::abort();
        }
    }

    constexpr int max_depth = 8;

    void exercise(pod &value, int depth);

    void walk(const pod &object, int depth)
    {
        const pod_object_body body = object.body<pod_object_body>();
        static_cast<void>(body.type());
        static_cast<void>(body.id());
        static_cast<void>(body.get_type());

        std::vector<spa_pod_prop *> positions;
        std::vector<std::uint32_t> keys;
        for (auto it = body.begin(); it != body.end(); ++it)
        {
            // Every step moves by at least one property header.
            require(positions.size() <= object.size() / sizeof(spa_pod_prop));
            const pod_prop prop = *it;
            static_cast<void>(prop.name());
            static_cast<void>(prop.flags());
            static_cast<void>(it->name());
            require(it->key() == prop.key());
            positions.push_back(prop.get());
            keys.push_back(prop.key());

            pod value = prop.value();
            exercise(value, depth + 1);
        }

        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            require(body.has(keys[i]));
            const auto first = std::find(keys.begin(), keys.end(), keys[i]) - keys.begin();
            require(body.at(keys[i]).get() == positions[static_cast<std::size_t>(first)]);
        }

        // Keys no property carries are absent; at says so by throwing.
        for (std::uint32_t key : {0U, 1U, 0xffffffffU, body.type()})
        {
            const bool visible = std::find(keys.begin(), keys.end(), key) != keys.end();
            require(body.has(key) == visible);
            try
            {
                require(body.at(key).key() == key);
                require(visible);
            }
            catch (const std::out_of_range &)
            {
                require(!visible);
            }
        }

        auto end = body.end();
        ++end;
        require(!(end != body.end()));
        try
        {
            static_cast<void>(*body.end());
            require(false);
        }
        catch (const std::out_of_range &)
        {
        }
    }

    void exercise(pod &value, int depth)
    {
        static_cast<void>(value.size());
        static_cast<void>(value.name());
        static_cast<void>(value.get_type());
        switch (value.type())
        {
        case pod_type::boolean:
        {
            const bool flag = value.as<bool>();
            value.write(!flag);
            require(value.size() < 4 || value.as<bool>() == !flag);
            break;
        }
        case pod_type::num_float:
        {
            const float number = value.as<float>();
            value.write(number);
            break;
        }
        case pod_type::string:
            require(value.as<std::string>().size() <= value.size());
            break;
        case pod_type::object:
            if (depth < max_depth)
            {
                walk(value, depth);
            }
            break;
        default:
            break;
        }
    }

    // The bytes as a whole POD, in memory exactly as long as the data so that any read past
    // it is reported. PODs are 8-byte aligned; malloc's memory is.
    void as_pod(const std::uint8_t *data, std::size_t size)
    {
        if (size < sizeof(spa_pod))
        {
            return;
        }
        std::unique_ptr<spa_pod, free_deleter> memory(static_cast<spa_pod *>(std::malloc(size)));
        std::memcpy(memory.get(), data, size);
        memory->size =
            static_cast<std::uint32_t>(std::min<std::size_t>(memory->size, size - sizeof(spa_pod)));

        pod view(memory.get());
        exercise(view, 0);
        pod copy(static_cast<const spa_pod *>(memory.get()));
        exercise(copy, 0);
        // Whatever else it is, try it as an object too.
        walk(view, max_depth);
    }

    // The bytes as the body of an object POD.
    void as_object_body(const std::uint8_t *data, std::size_t size)
    {
        if (size > UINT32_MAX - sizeof(spa_pod))
        {
            return;
        }
        const std::size_t total = sizeof(spa_pod) + size;
        std::unique_ptr<spa_pod, free_deleter> memory(static_cast<spa_pod *>(std::malloc(total)));
        memory->size = static_cast<std::uint32_t>(size);
        memory->type = SPA_TYPE_Object;
        if (size > 0)
        {
            std::memcpy(SPA_POD_BODY(memory.get()), data, size);
        }

        pod view(memory.get());
        exercise(view, 0);
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    as_pod(data, size);
    as_object_body(data, size);
    return 0;
}
