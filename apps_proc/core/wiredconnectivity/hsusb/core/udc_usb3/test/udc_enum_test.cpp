// The controller driver and the device core under the simulated host:
// enumeration as a PC does it, read back from the capture with tshark.
#include <gtest/gtest.h>

#include <algorithm>

#include "hsu_ids.h"
#include "usb_stack_testing.h"

namespace {

using sim_usb_host::Status;
using usb_test::function;
using usb_test::Stack;
using usb_test::tshark;

// The test configuration: a vendor function with an interrupt IN and a bulk
// pair, a second one with a bulk pair.
void two_functions() {
    // Assigning a fresh Function drops the counts and pipes an earlier test left in this shared
    // object, so that enables can be compared with exactly 1.
    function(0) = usb_test::Function{};
    // The order here fixes the index of pipe(n) and the addresses: IN and OUT numbers count
    // separately, so these become 0x81, 0x82 and 0x01.
    function(0).spec = {{CORE_XFER_INTERRUPT, true, 4}, {CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
    function(1) = usb_test::Function{};
    function(1).spec = {{CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
}

// Matches whole lines only, so an expected string has to hold every requested field, the empty
// ones too, as in "0,5,,0".
bool contains(const std::vector<std::string> &lines, const std::string &s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
}

TEST(UdcEnumeration, APcEnumeratesTheTestConfigurationAndTsharkDecodesEveryStep) {
    two_functions();
    usb_test::run(2, [](Stack &st) {
        const sim_usb_host::Enumeration e = st.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.address, 1);
        // Bytes 8 and 9 are idVendor, low byte first; bytes 14 and 15 are string indexes, and at()
        // throws if the host never read that string.
        EXPECT_EQ(e.device[8] | e.device[9] << 8, HSU_VENDOR_ID);
        EXPECT_EQ(e.strings.at(e.device[14]), "Torvane, Incorporated");
        EXPECT_EQ(e.strings.at(e.device[15]), "Torvane Halvern RSX");
        // Endpoints from physical endpoint 2 upward.
        std::vector<std::pair<int, int>> eps;
        for (const auto &[addr, info] : e.endpoints) eps.push_back({addr, info.type});
        EXPECT_EQ(eps, (std::vector<std::pair<int, int>>{{0x01, 2}, {0x02, 2}, {0x81, 3}, {0x82, 2}, {0x83, 2}}));
        EXPECT_EQ(function(0).pipe(0)->address, 0x81);
        EXPECT_EQ(function(0).pipe(1)->address, 0x82);
        EXPECT_EQ(function(0).pipe(2)->address, 0x01);
        // Numbering runs on across functions: function 0 took IN 1 and 2 and OUT 1, so this one
        // gets IN 3 and OUT 2.
        EXPECT_EQ(function(1).pipe(0)->address, 0x83);
        EXPECT_EQ(function(1).pipe(1)->address, 0x02);
        EXPECT_EQ(function(0).enables, 1);
        EXPECT_EQ(function(1).enables, 1);
        st.close_capture();
        const std::string cap = st.capture_path();
        EXPECT_TRUE(tshark(cap, "_ws.malformed || _ws.expert.severity >= \"Error\"", {"frame.number"}).empty());
        const auto requests = tshark(cap, "usb.urb_type == 'S' && usb.transfer_type == 2",
                                     {"usb.device_address", "usb.setup.bRequest", "usb.bDescriptorType",
                                      "usb.setup.wLength"});
        // Address 0 holds until SET_ADDRESS (5), then 1. Requests 5 and 9 carry no descriptor
        // type, hence the empty third field.
        EXPECT_TRUE(contains(requests, "0,6,0x01,64")) << ::testing::PrintToString(requests);
        EXPECT_TRUE(contains(requests, "0,5,,0"));
        EXPECT_TRUE(contains(requests, "1,6,0x01,18"));
        EXPECT_TRUE(contains(requests, "1,6,0x02,9"));
        EXPECT_TRUE(contains(requests, "1,9,,0"));
        const auto responses = tshark(cap, "usb.urb_type == 'C' && usb.bDescriptorType",
                                      {"usb.bDescriptorType", "usb.bString"});
        for (const char *r : {"0x01,", "0x02,", "0x03,Torvane, Incorporated", "0x03,Torvane Halvern RSX",
                              "0x03,1a2b3c4d", "0x03,Torvane Configuration"})
            EXPECT_TRUE(contains(responses, r)) << r << ::testing::PrintToString(responses);
        // One row, since the 9-byte configuration read carries no endpoints; the comma parts the
        // columns, and the order is that of the descriptors, not of the addresses.
        EXPECT_EQ(tshark(cap, "usb.bEndpointAddress", {"usb.bEndpointAddress", "usb.bmAttributes.transfer"}, "a"),
                  std::vector<std::string>{"0x81 0x82 0x01 0x83 0x02,0x03 0x02 0x02 0x02 0x02"});
    });
}

}  // namespace
