// Introspection answers of registered paths, their parents and unrelated paths.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include "tests/vivizu/BusTest.h"

using namespace vivizutest;

namespace {

// Registers three services on one connection, then asks for introspection over a raw libdbus
// connection and compares the XML byte for byte. A registered path answers with its interfaces, a
// parent path with its direct children only, and an unrelated path with an empty node. The last
// test lets busctl parse the same answers. The constants here are the fixed parts from which the
// expected texts are built.
std::string const kDoctype = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                             "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

std::string const kInterfaces = "   <interface name=\"com.kestro.ServiceIpc\">\n"
                                "      <method name=\"Invoke\">\n"
                                "         <arg name=\"method\" type=\"s\" direction=\"in\"/>\n"
                                "         <arg name=\"parameters\" type=\"s\" direction=\"in\"/>\n"
                                "         <arg name=\"result\" type=\"s\" direction=\"out\"/>\n"
                                "      </method>\n"
                                "      <signal name=\"Emit\">\n"
                                "         <arg name=\"name\" type=\"s\"/>\n"
                                "         <arg name=\"data\" type=\"s\"/>\n"
                                "      </signal>\n"
                                "   </interface>\n"
                                "   <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                                "      <method name=\"Introspect\">\n"
                                "         <arg direction=\"out\" type=\"s\" name=\"data\"/>\n"
                                "      </method>\n"
                                "   </interface>\n";

// The first two names share com.kestro.service and the third branches off at com.kestro, which
// gives parents with one child and with two.
constexpr char const* kTuner = "com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice";
constexpr char const* kStation = "com.kestro.service.TKPTunerStation.DABTunerXRBDevice";
constexpr char const* kApp = "com.kestro.app.Radio";

class IntrospectionTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        mService = openPeer();
        VIVIZU_tRegistration r = nullptr;
        for (char const* name : {kTuner, kStation, kApp}) {
            // With a null path the object path comes from the name, dots turned into slashes:
            // com.kestro.app.Radio is served at /com/kestro/app/Radio.
            ASSERT_EQ(VIVIZU_registerService(mService, name, nullptr, 0, nullptr, nullptr, &r), VIVIZU_ERR_OK);
        }
        // A private connection, because libdbus lets an application close only those and not
        // shared ones.
        mRaw = dbus_connection_open_private(mDaemon.address().c_str(), nullptr);
        ASSERT_NE(mRaw, nullptr);
        // The bus accepts no other message before this registration, which also assigns the unique
        // name.
        ASSERT_TRUE(dbus_bus_register(mRaw, nullptr));
    }
    void TearDown() override
    {
        // Null when SetUp stopped early, as TearDown runs even then.
        if (mRaw != nullptr) {
            // libdbus requires a private connection to be closed before its last reference is
            // dropped.
            dbus_connection_close(mRaw);
            dbus_connection_unref(mRaw);
        }
        BusTest::TearDown();
    }

    std::string introspect(char const* path)
    {
        // The destination is the tuner's name for every path. All three names belong to one
        // connection, so it can answer for the others' paths as well.
        DBusMessage* call =
            dbus_message_new_method_call(kTuner, path, "org.freedesktop.DBus.Introspectable", "Introspect");
        // An error reply or no answer within 5000 ms gives null, and the text "(no reply)" then
        // shows up in the failed comparison.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(mRaw, call, 5000, nullptr);
        dbus_message_unref(call);
        char const* text = nullptr;
        std::string result = "(no reply)";
        if (reply != nullptr && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            // The text points into the reply message, so it is copied before the reply is
            // released.
            result = text;
        }
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        return result;
    }

    VIVIZU_tConnection mService = nullptr;
    DBusConnection* mRaw = nullptr;
};

TEST_F(IntrospectionTest, AnswersAreExactForOwnParentAndUnrelatedPaths)
{
    struct Case {
        char const* path;
        std::string expected;
    };
    // Children are listed one level deep and in alphabetical order: /com/kestro shows app before
    // service although the app was registered last.
    Case const cases[] = {
        {"/com/kestro/service/TKPDabTunerControl/DABTunerXRBDevice",
         kDoctype + "<node name=\"/com/kestro/service/TKPDabTunerControl/DABTunerXRBDevice\">\n" + kInterfaces +
             "</node>"},
        {"/com/kestro/service",
         kDoctype + "<node>\n   <node name=\"TKPDabTunerControl\"/>\n   <node name=\"TKPTunerStation\"/>\n</node>"},
        // Two services below the same first element list it once.
        {"/", kDoctype + "<node>\n   <node name=\"com\"/>\n</node>"},
        {"/com/kestro", kDoctype + "<node>\n   <node name=\"app\"/>\n   <node name=\"service\"/>\n</node>"},
        {"/org/unrelated", kDoctype + "<node>\n</node>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(introspect(c.path), c.expected);
    }
}

TEST_F(IntrospectionTest, BusctlReadsTheAnswer)
{
    auto const r = tool({"busctl", "--address=" + mDaemon.address(), "introspect", kTuner,
                         "/com/kestro/service/TKPDabTunerControl/DABTunerXRBDevice"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("com.kestro.ServiceIpc"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".Invoke"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".Emit"), std::string::npos) << r.out;

    // busctl finds objects by following child nodes down from the root, so this path appears only
    // if each parent on the way lists the next element.
    auto const tree = tool({"busctl", "--address=" + mDaemon.address(), "tree", "--list", kTuner});
    ASSERT_EQ(tree.exitCode, 0) << tree.err;
    EXPECT_NE(tree.out.find("/com/kestro/service/TKPTunerStation/DABTunerXRBDevice"), std::string::npos) << tree.out;
}

} // namespace
