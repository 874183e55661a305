// Devices, bound from a second connection while another process exports one.
//
// There is no hardware in the private session, so this executable doubles as the exporting
// side: started with TOLVANE_TEST_DEVICE_RECORD set, it exports a small spa_device before any
// test runs and serves it until it is stopped. That device lists two parameters (PropInfo,
// read-only, with two values; Props, read-write) and writes every set_param it receives to
// the record file.

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/device.hpp>
#include <tolvane/device_listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/spa/pod.hpp>
#include <tolvane/spa/pod_object.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/monitor/device.h>
#include <spa/monitor/utils.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>
#include <spa/utils/result.h>

#include "connected_test.hpp"
#include "dump.hpp"
#include "session.hpp"
#include "text.hpp"

namespace
{
    // The first variable decides what the process is: if it is set, even to an empty string, the
    // process becomes the exporter. The other two only adjust that exporter and have defaults.
    // export_device passes all three to the child through its environment.
    constexpr const char *record_variable = "TOLVANE_TEST_DEVICE_RECORD";
    constexpr const char *name_variable = "TOLVANE_TEST_DEVICE_NAME";
    constexpr const char *listed_variable = "TOLVANE_TEST_DEVICE_LISTED";

    // ---- The exporting side (runs in the child process) ----

    struct exported_device
    {
        // Once run_exporter has filled it in, this struct must stay where it is: props points at
        // items, the interface carries the address of the struct itself, and emit_info hands out
        // pointers to props and params. A copy or a move would leave those pointers aimed at the
        // old object.
        spa_device device{};
        spa_hook_list hooks{};
        spa_dict_item items[1]{};
        spa_dict props{};
        spa_param_info params[2]{};
        // How many entries of params are announced to listeners. With 0 both entries are still
        // filled in, and build_param would still answer for them, but no listener is told that
        // they exist.
        std::uint32_t n_params = 2;
        float volume = 0.5f;
        bool mute = false;
        std::string record;
    };

    // Reaches whatever listeners are in hooks at that moment, so the caller chooses the audience:
    // device_add_listener narrows the list to one before the call, while device_set_param leaves
    // it whole. The mask tells listeners which parts to take as changed; the pointers are filled
    // in either way.
    void emit_info(exported_device &self, std::uint64_t change_mask)
    {
        spa_device_info info = SPA_DEVICE_INFO_INIT();
        info.change_mask = change_mask;
        info.props = &self.props;
        info.params = self.params;
        info.n_params = self.n_params;
        spa_device_emit_info(&self.hooks, &info);
    }

    // Builds one value from the current state of self, so a Props read after a set_param shows the
    // new volume. The returned pod lies in the builder's buffer and is valid only as long as that
    // buffer. A null result means there is no value at this index, which device_enum_params takes
    // as the end of the list.
    spa_pod *build_param(spa_pod_builder &b, const exported_device &self, std::uint32_t id,
                         std::uint32_t index)
    {
        if (id == SPA_PARAM_PropInfo && index == 0)
        {
            // In a range choice the default comes first, followed by the minimum and the maximum.
            // At the start this reads as 0.5 within 0.0 to 1.0.
            return static_cast<spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
                SPA_POD_Id(SPA_PROP_volume), SPA_PROP_INFO_description, SPA_POD_String("Volume"),
                SPA_PROP_INFO_type, SPA_POD_CHOICE_RANGE_Float(self.volume, 0.0f, 1.0f)));
        }
        if (id == SPA_PARAM_PropInfo && index == 1)
        {
            return static_cast<spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_mute),
                SPA_PROP_INFO_description, SPA_POD_String("Mute"), SPA_PROP_INFO_type,
                SPA_POD_CHOICE_Bool(self.mute)));
        }
        if (id == SPA_PARAM_Props && index == 0)
        {
            return static_cast<spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(self.volume),
                SPA_PROP_mute, SPA_POD_Bool(self.mute)));
        }
        return nullptr;
    }

    int device_add_listener(void *object, spa_hook *listener, const spa_device_events *events, void *data)
    {
        auto &self = *static_cast<exported_device *>(object);
        // A new listener gets the full description, and only it.
        spa_hook_list save;
        spa_hook_list_isolate(&self.hooks, &save, listener, events, data);
        emit_info(self, SPA_DEVICE_CHANGE_MASK_PROPS | SPA_DEVICE_CHANGE_MASK_PARAMS);
        // Isolating moved the earlier listeners into save and left the new one alone in hooks.
        // Joining puts them back; without it they would hear nothing from here on.
        spa_hook_list_join(&self.hooks, &save);
        return 0;
    }

    int device_sync(void *object, int seq)
    {
        auto &self = *static_cast<exported_device *>(object);
        // Answers at once with the caller's own sequence number. That is enough because
        // device_enum_params emits its results before it returns, so no earlier work can still be
        // pending here.
        spa_device_emit_result(&self.hooks, seq, 0, 0, nullptr);
        return 0;
    }

    int device_enum_params(void *object, int seq, std::uint32_t id, std::uint32_t start, std::uint32_t max,
                           const spa_pod *)
    {
        auto &self = *static_cast<exported_device *>(object);
        // Index walks the values and count limits how many are sent. For PropInfo from 0 with a
        // max of 1, index 0 goes out with 1 as the next index and the loop ends. With a max of 10,
        // indexes 0 and 1 go out and the null at index 2 stops it.
        for (std::uint32_t index = start, count = 0; count < max; index++, count++)
        {
            // Each value gets a fresh buffer on the stack, which is gone after the iteration.
            // Listeners are called within the emit below, so they have to copy the pod if they
            // want to keep it.
            std::uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            spa_pod *param = build_param(b, self, id, index);
            if (!param)
            {
                break;
            }
            spa_result_device_params result{id, index, index + 1, param};
            spa_device_emit_result(&self.hooks, seq, 0, SPA_RESULT_TYPE_DEVICE_PARAMS, &result);
        }
        return 0;
    }

    int device_set_param(void *object, std::uint32_t id, std::uint32_t, const spa_pod *param)
    {
        auto &self = *static_cast<exported_device *>(object);
        // Only Props can be written. Anything else is refused before the state, the record file or
        // the listeners are touched, so a refused call leaves no line in the record.
        if (id != SPA_PARAM_Props || !param)
        {
            return -ENOENT;
        }
        // Both properties are optional: one that is absent from the pod leaves its field as it
        // was. A pod holding only a volume therefore keeps the current mute state.
        spa_pod_parse_object(param, SPA_TYPE_OBJECT_Props, nullptr, SPA_PROP_volume,
                             SPA_POD_OPT_Float(&self.volume), SPA_PROP_mute, SPA_POD_OPT_Bool(&self.mute));
        // Appending gives one line per accepted call, and the tests compare the whole file, so a
        // second call would show up as an extra line. A volume of 0.25 without mute is written as
        // "Props volume=0.250 mute=0". The file is closed before the change is announced.
        if (FILE *out = std::fopen(self.record.c_str(), "a"))
        {
            std::fprintf(out, "Props volume=%.3f mute=%d\n", self.volume, self.mute ? 1 : 0);
            std::fclose(out);
        }
        // Tell every listener that Props changed, as a real device does after a change.
        self.params[1].flags ^= SPA_PARAM_INFO_SERIAL;
        // Props keeps the same read and write flags, so the flipped serial bit is what marks its
        // value as changed. The dictionary is untouched, hence the mask names the parameters
        // alone.
        emit_info(self, SPA_DEVICE_CHANGE_MASK_PARAMS);
        return 0;
    }

    // The initialisers are positional and must follow the member order of spa_device_methods. The
    // table needs static lifetime because the device's interface keeps a pointer to it.
    const spa_device_methods device_methods = {
        SPA_VERSION_DEVICE_METHODS, device_add_listener, device_sync, device_enum_params, device_set_param,
    };

    // Exports the device and serves it until the daemon goes away or the process is stopped.
    int run_exporter(const char *record, const char *name, std::uint32_t n_params)
    {
        // A test that dies leaves no exporter behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);

        pw_init(nullptr, nullptr);
        // Each step yields null if the one before it did, so the single check of core below covers
        // a failure of the loop, the context or the connection.
        pw_main_loop *loop = pw_main_loop_new(nullptr);
        pw_context *context = loop ? pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0) : nullptr;
        pw_core *core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
        if (!core)
        {
            std::fprintf(stderr, "exporter: cannot connect\n");
            return 1;
        }

        exported_device self;
        self.record = record;
        self.n_params = n_params;
        // The last argument comes back as the object parameter of every device method, which is
        // why those methods can cast it to exported_device. It stays valid because self lives on
        // this stack frame until the loop has ended and the exported proxy is destroyed.
        self.device.iface =
            SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Device, SPA_VERSION_DEVICE, &device_methods, &self);
        // The list has to be initialised before pw_core_export is given the device, since
        // device_add_listener splices it.
        spa_hook_list_init(&self.hooks);
        // This key is only in the device's own description, not in the export properties below.
        // Its appearance in the daemon therefore shows that emit_info got through, and
        // export_device waits for exactly that.
        self.items[0] = SPA_DICT_ITEM_INIT("device.nick", "exported-nick");
        self.props = SPA_DICT_INIT(self.items, 1);
        self.params[0] = SPA_PARAM_INFO(SPA_PARAM_PropInfo, SPA_PARAM_INFO_READ);
        // The position matters: device_set_param flips the flags of entry 1, and the tests read
        // Props at index 1 of the received list.
        self.params[1] = SPA_PARAM_INFO(SPA_PARAM_Props, SPA_PARAM_INFO_READWRITE);

        spa_dict_item export_items[] = {
            SPA_DICT_ITEM_INIT("device.name", name),
            SPA_DICT_ITEM_INIT("device.description", "Tolvane test device"),
            SPA_DICT_ITEM_INIT("device.api", "tolvane-test"),
        };
        spa_dict export_props = SPA_DICT_INIT_ARRAY(export_items);
        auto *exported = pw_core_export(core, SPA_TYPE_INTERFACE_Device, &export_props, &self.device, 0);
        if (!exported)
        {
            std::fprintf(stderr, "exporter: pw_core_export failed\n");
            return 1;
        }

        // Serves as the data pointer of both listeners. The callbacks are lambdas without
        // captures, as the C function pointers demand, so the error handler can reach the loop
        // only through here.
        struct watch
        {
            pw_main_loop *loop;
            spa_hook core_hook{};
            spa_hook proxy_hook{};
        } w{loop};
        pw_core_events core_events{};
        core_events.version = PW_VERSION_CORE_EVENTS;
        core_events.error = [](void *data, std::uint32_t id, int, int res, const char *message)
        {
            std::fprintf(stderr, "exporter: error on %u: %s (%s)\n", id, message, spa_strerror(res));
            // Errors on other objects are printed and the exporter goes on serving. One on the
            // core, such as the daemon going away, ends the loop and leads to the cleanup after
            // it.
            if (id == PW_ID_CORE)
            {
                pw_main_loop_quit(static_cast<watch *>(data)->loop);
            }
        };
        pw_core_add_listener(core, &w.core_hook, &core_events, &w);
        pw_proxy_events proxy_events{};
        proxy_events.version = PW_VERSION_PROXY_EVENTS;
        proxy_events.bound = [](void *, std::uint32_t id)
        {
            std::printf("ready %u\n", id);
            // Standard output is fully buffered when it is not a terminal. Without the flush the
            // line could sit in the buffer while the loop runs, and export_device would wait for
            // it in vain.
            std::fflush(stdout);
        };
        pw_proxy_add_listener(exported, &w.proxy_hook, &proxy_events, &w);

        pw_main_loop_run(loop);
        // Teardown runs against the order of creation. The hooks lie in w on this stack and are
        // unlinked before the proxy and the core that list them are freed; then the core goes
        // before its context, and the context before its loop.
        spa_hook_remove(&w.proxy_hook);
        spa_hook_remove(&w.core_hook);
        pw_proxy_destroy(exported);
        pw_core_disconnect(core);
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
        return 0;
    }

    // The work is in the initialiser, which runs during static initialisation, before main. In the
    // exporting child std::exit never returns, so GoogleTest's main is not reached there; in the
    // test process the record variable is unset and the result is plain false.
    [[maybe_unused]] const bool exporter_ran = []
    {
        if (const char *record = std::getenv(record_variable))
        {
            const char *name = std::getenv(name_variable);
            const char *listed = std::getenv(listed_variable);
            // Only the exact text "0" makes the device list nothing. An unset variable or any
            // other text gives the usual two parameters.
            std::exit(run_exporter(record, name ? name : "tolvane-test-device",
                                   listed && std::string{listed} == "0" ? 0 : 2));
        }
        return false;
    }();

    // ---- The test side ----

    using test_support::read_file;
    using test_support::trimmed;

    // The path of the running test binary, which export_device starts a second time as the
    // exporter. readlink writes no terminating zero, so the string is built from the returned
    // length; a failure gives an empty string.
    std::string self_path()
    {
        std::vector<char> buffer(4096);
        auto n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string{};
    }

    // jq over pw-dump of the one device named name.
    std::string dump_of_device(const std::string &name, const std::string &filter)
    {
        return test_support::dumped(test_support::objects_of("Device", "device.name", name) + " | " + filter);
    }

    // The test's own connection, separate from the exporter's.
    struct connection : test_support::connection
    {
        // The id of the first device global whose "device.name" is name.
        std::optional<std::uint32_t> find_device(const std::string &name)
        {
            std::optional<std::uint32_t> found;
            // Declared after found, so it is destroyed first and its callback can never run on a
            // dead local. It must be in place before the round trip below, which is where the
            // globals are delivered.
            auto listener = registry.listen<pipewire::registry_listener>();
            listener.on<pipewire::registry_event::global>(
                [&](const pipewire::global &global)
                {
                    auto it = global.props.find("device.name");
                    if (!found && global.type == pipewire::device::type && it != global.props.end() &&
                        it->second == name)
                    {
                        found = global.id;
                    }
                });
            core.update(pipewire::update_strategy::sync);
            return found;
        }

        // Round trips until the device has sent as many param events to a listener of the
        // test's own as expected: the exporter answers the daemon's requests on its own time,
        // so one round trip to the daemon does not always cover them.
        bool await_params(pw_device *raw, int expected)
        {
            // The count covers param events of any id. It lives on this stack frame, so the hook
            // has to be removed on the way out, also when the wait has timed out.
            struct counter
            {
                int seen = 0;
                spa_hook hook{};
            } c;
            pw_device_events events{};
            events.version = PW_VERSION_DEVICE_EVENTS;
            events.param = [](void *data, int, std::uint32_t, std::uint32_t, std::uint32_t, const spa_pod *)
            { static_cast<counter *>(data)->seen++; };
            pw_device_add_listener(raw, &c.hook, &events, &c);
            bool ok = test_support::wait_until(
                [&]
                {
                    // Events are delivered only while the loop is dispatched, so each check drives
                    // a round trip of its own. The count carries over between them: one value in
                    // the first round and one in the third still satisfy an expected 2.
                    core.update(pipewire::update_strategy::sync);
                    return c.seen >= expected;
                });
            spa_hook_remove(&c.hook);
            return ok;
        }
    };

    class ExportedDevice : public ::testing::Test
    {
      protected:
        // All tests share one daemon, so the process id and the test's name keep this device apart
        // from those of other tests and of test processes running alongside. The same name also
        // forms the record file's path.
        std::string name = "tolvane-test-device-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string record;
        std::optional<test_support::child_process> exporter;

        void SetUp() override
        {
            test_support::shared_session();
            test_support::require_program("jq", "jq");
            // Checked before the exporter starts, so that a daemon configured without the factory
            // fails with this explanation and not with a timeout. The check for jq comes first
            // because the dump needs it.
            ASSERT_EQ(trimmed(test_support::dumped("[" + test_support::objects_of("Factory") +
                                                   " | select(.info.name == \"client-device\")] | length")),
                      "1")
                << "the daemon offers no \"client-device\" factory: its configuration does not load "
                   "libpipewire-module-client-device";

            export_device(listed_params());
        }

        // Called from SetUp and not from a constructor, where the call would not reach the
        // override of a derived fixture.
        virtual int listed_params() const { return 2; }

        // Starts the exporter with a device that lists n_params (2 or 0) parameters and waits
        // until the daemon has its description.
        void export_device(int n_params)
        {
            record = test_support::shared_session().dir() + "/" + name + ".record";
            // The env command sets the variables for the child alone; the test process must not
            // carry the record variable itself. The record file does not exist until the device
            // accepts its first set_param.
            exporter.emplace(std::vector<std::string>{
                "env", std::string{record_variable} + "=" + record, std::string{name_variable} + "=" + name,
                std::string{listed_variable} + "=" + std::to_string(n_params), self_path()});
            // "ready" only says that the daemon has given the device an id. Its description may
            // arrive later, so the second wait below is needed too, or a test could bind a device
            // that still lacks its nick.
            ASSERT_TRUE(
                test_support::wait_until([&] { return exporter->out().find("ready") != std::string::npos; }))
                << "the exporter did not come up: " << exporter->err();
            // The daemon has the description once pw-dump shows the exporter's own keys.
            ASSERT_TRUE(test_support::wait_until(
                [&]
                { return trimmed(dump_of_device(name, ".info.props.\"device.nick\"")) == "exported-nick"; }));
        }
    };

    float props_volume(const pipewire::spa::pod &props)
    {
        return props.body<pipewire::spa::pod_object_body>().at(SPA_PROP_volume).value().as<float>();
    }
} // namespace

TEST_F(ExportedDevice, ArrivesWithTheDescriptionTheDaemonHasAndItsParameterList)
{
    connection c;
    auto id = c.find_device(name);
    ASSERT_TRUE(id);
    auto bound = c.registry.bind<pipewire::device>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    auto info = bound->info();

    EXPECT_EQ(info.id, *id);
    EXPECT_EQ(bound->id(), *id);
    // Keys from the export call and from the device's own description alike.
    EXPECT_EQ(info.props.at("device.name"), name);
    EXPECT_EQ(info.props.at("device.api"), "tolvane-test");
    EXPECT_EQ(info.props.at("device.nick"), "exported-nick");
    // Every key the daemon shows, with its value (pw-dump prints numbers without quotes).
    auto expected =
        dump_of_device(name, ".info.props | to_entries | sort_by(.key)[] | \"\\(.key)=\\(.value)\"");
    // Rebuilds the text jq prints: one key=value line per entry, each ending in a newline, which
    // is why expected is not trimmed. The comparison relies on props being iterated in key order,
    // to match sort_by(.key).
    std::string ours;
    for (const auto &[key, value] : info.props)
    {
        ours += key + "=" + value + "\n";
    }
    EXPECT_EQ(ours, expected);

    ASSERT_EQ(info.params.size(), 2U);
    EXPECT_EQ(info.params[0].id, static_cast<std::uint32_t>(SPA_PARAM_PropInfo));
    // The mask drops other bits, such as the serial bit, so that only the access rights are
    // compared.
    EXPECT_EQ(info.params[0].flags & SPA_PARAM_INFO_READWRITE,
              static_cast<std::uint32_t>(SPA_PARAM_INFO_READ));
    EXPECT_EQ(info.params[1].id, static_cast<std::uint32_t>(SPA_PARAM_Props));
    EXPECT_EQ(info.params[1].flags & SPA_PARAM_INFO_READWRITE,
              static_cast<std::uint32_t>(SPA_PARAM_INFO_READWRITE));
}

TEST_F(ExportedDevice, ParamsYieldsTheFirstValueOfEachListedParameter)
{
    connection c;
    auto id = c.find_device(name);
    ASSERT_TRUE(id);
    auto bound = c.registry.bind<pipewire::device>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();

    auto future = bound->params();
    // Two events are expected because one value is requested for each of the two listed ids. The
    // wait comes before get() so that both values have been received by then.
    ASSERT_TRUE(c.await_params(bound->get(), 2));
    auto params = future.get();

    ASSERT_EQ(params.size(), 2U);
    ASSERT_EQ(params.count(SPA_PARAM_Props), 1U);
    ASSERT_EQ(params.count(SPA_PARAM_PropInfo), 1U);

    const auto &props = params.at(SPA_PARAM_Props);
    ASSERT_EQ(props.type(), pipewire::spa::pod_type::object);
    auto body = props.body<pipewire::spa::pod_object_body>();
    EXPECT_EQ(body.id(), static_cast<std::uint32_t>(SPA_PARAM_Props));
    EXPECT_FLOAT_EQ(props_volume(props), 0.5f);
    EXPECT_FALSE(body.at(SPA_PROP_mute).value().as<bool>());
    EXPECT_FLOAT_EQ(std::stof(dump_of_device(name, ".info.params.Props[0].volume")), props_volume(props));

    // The device offers two PropInfo values; one request per id asks for the first only.
    EXPECT_EQ(trimmed(dump_of_device(name, ".info.params.PropInfo | length")), "2");
    // Index 0 of PropInfo describes the volume and index 1 the mute switch, so the text "Volume"
    // shows that the first value was kept.
    auto prop_info = params.at(SPA_PARAM_PropInfo).body<pipewire::spa::pod_object_body>();
    auto described = prop_info.at(SPA_PROP_INFO_description).value().as<std::string>();
    EXPECT_EQ(described, "Volume");
    EXPECT_EQ(trimmed(dump_of_device(name, ".info.params.PropInfo[0].description")), described);
}

TEST_F(ExportedDevice, SetParamReachesTheDeviceWhichThenReportsTheNewValue)
{
    connection c;
    auto id = c.find_device(name);
    ASSERT_TRUE(id);
    auto bound = c.registry.bind<pipewire::device>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    ASSERT_EQ(bound->info().params.size(), 2U);
    const auto flags_before = bound->info().params[1].flags;

    auto future = bound->params();
    ASSERT_TRUE(c.await_params(bound->get(), 2));
    auto params = future.get();
    ASSERT_EQ(params.count(SPA_PARAM_Props), 1U);

    // Change the owned copy in place and send it back, the way a mixer would.
    auto &props = params.at(SPA_PARAM_Props);
    // The write goes through to the memory of the pod held in params, which is what set_param then
    // sends. 0.25 has an exact binary form, so the comparison with == further down is sound.
    props.body<pipewire::spa::pod_object_body>().at(SPA_PROP_volume).value().write<float>(0.25f);
    bound->set_param(SPA_PARAM_Props, props);
    c.core.update(pipewire::update_strategy::sync);

    // The request passes through the daemon to the exporter, and the round trip above covers only
    // the daemon. The file is therefore polled until the exporter has written its line.
    ASSERT_TRUE(test_support::wait_until([&] { return read_file(record) == "Props volume=0.250 mute=0\n"; }))
        << "the device recorded: " << read_file(record);
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            auto shown = trimmed(dump_of_device(name, ".info.params.Props[0].volume"));
            // The dump can be empty for a moment, and std::stof throws on an empty string, so that
            // case counts as not there yet.
            return !shown.empty() && std::stof(shown) == 0.25f;
        }));

    // A fresh binding reads the changed value; the first one's description is unchanged.
    auto again = c.registry.bind<pipewire::device>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(again) << again.error().what();
    auto refreshed = again->params();
    ASSERT_TRUE(c.await_params(again->get(), 2));
    auto now = refreshed.get();
    ASSERT_EQ(now.count(SPA_PARAM_Props), 1U);
    EXPECT_FLOAT_EQ(props_volume(now.at(SPA_PARAM_Props)), 0.25f);
    // One accepted set_param flips the serial bit once, so the flags must differ. A second one
    // would flip it back and make them equal again.
    EXPECT_NE(again->info().params[1].flags, flags_before) << "the daemon did not pass the change on";
    EXPECT_EQ(bound->info().params[1].flags, flags_before);
}

TEST_F(ExportedDevice, AListenerHearsTheSubscribedPropsAndAnAcceptedSetParamIsAnswered)
{
    connection c;
    auto id = c.find_device(name);
    ASSERT_TRUE(id);
    auto bound = c.registry.bind<pipewire::device>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();

    // Both vectors are captured by reference in the listener's callbacks, so they are declared
    // before it and outlive it.
    std::vector<float> volumes;
    std::vector<pipewire::error> errors;
    auto listener = bound->listen<pipewire::device_listener>();
    listener.on<pipewire::device_event::param>(
        [&](int, std::uint32_t param, std::uint32_t, std::uint32_t, const pipewire::spa::pod &value)
        {
            if (param == SPA_PARAM_Props)
            {
                volumes.push_back(props_volume(value));
            }
        });
    listener.on<pipewire::device_event::error>([&](const pipewire::error &e) { errors.push_back(e); });
    bound->subscribe_params({SPA_PARAM_Props});
    // Nothing has been changed yet at this point: the first event comes from the subscription
    // itself and carries the current value of 0.5.
    ASSERT_TRUE(test_support::wait_until(
        [&]
        {
            c.core.update(pipewire::update_strategy::sync);
            return !volumes.empty();
        }));
    EXPECT_FLOAT_EQ(volumes.back(), 0.5f);

    auto future = bound->params();
    ASSERT_TRUE(c.await_params(bound->get(), 2));
    auto params = future.get();
    auto &props = params.at(SPA_PARAM_Props);
    props.body<pipewire::spa::pod_object_body>().at(SPA_PROP_volume).value().write<float>(0.75f);
    auto answer = bound->set_param(SPA_PARAM_Props, props);
    c.core.update(pipewire::update_strategy::sync);
    auto accepted = answer.get();
    // The streamed message is evaluated only if the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(accepted.has_value()) << accepted.error().what();
    // A device that another client implements refuses on its own side: the daemon passes no
    // refusal of it on, so there is none to report here (a node's is tested on the daemon's).
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(test_support::wait_until([&] { return read_file(record) == "Props volume=0.750 mute=0\n"; }))
        << "the device recorded: " << read_file(record);
}

class ExportedDeviceWithoutParameters : public ExportedDevice
{
  protected:
    // Travels through the environment as "0" and becomes the exporter's n_params, so the device is
    // announced with an empty parameter list.
    int listed_params() const override { return 0; }
};

TEST_F(ExportedDeviceWithoutParameters, ParamsSendsNoRequestAndYieldsAnEmptyMap)
{
    connection c;
    auto id = c.find_device(name);
    ASSERT_TRUE(id);
    auto bound = c.registry.bind<pipewire::device>(*id, pipewire::update_strategy::sync).get();
    ASSERT_TRUE(bound) << bound.error().what();
    EXPECT_TRUE(bound->info().params.empty());
    EXPECT_EQ(trimmed(dump_of_device(name, ".info.params | length")), "0");

    auto future = bound->params();
    // No param event will arrive here, so await_params has nothing to count. Plain round trips
    // give an answer the time to come in before the map is checked.
    c.core.update(pipewire::update_strategy::sync);
    c.core.update(pipewire::update_strategy::sync);
    EXPECT_TRUE(future.get().empty());
}
