// The HTTP client's module-call range as the dispatcher binds it: ids
// without an operation answer -1, and a caller without module memory (the
// kernel) has every pointer refused before the client sees it.
#include <gtest/gtest.h>

#include "ipstack_testing.h"
#include "net_http.h"

namespace {

int32_t call(uint32_t id, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t a0 = 0, uint32_t a1 = 0) {
    return http_zvapi_dispatch(id, w0, w1, a0, a1, 0, 0, 0, 0, 0, 0, 0, 0);
}

void cb(void *, int32_t, void *) {}

TEST(HttpZvapi, IdsWithoutAnOperationAndPointersOutsideModuleMemoryAnswerMinusOne) {
    ipstack_test::run([] {
        http_client_init();
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, 0, cb, nullptr, 64, 64);
        ASSERT_NE(h, 0u);
        for (uint32_t id = 66282; id <= 66286; ++id) EXPECT_EQ(call(id, h), -1) << id;
        EXPECT_EQ(call(66266), -1);
        const uint32_t kernel_va = 0x1000;   // not the caller's module memory
        EXPECT_EQ(call(66271, h, kernel_va, 80), -1) << "Connect's server";
        EXPECT_EQ(call(66271, h, 0, 80), -1) << "Connect without server";
        EXPECT_EQ(call(66273, h, 1, kernel_va), -1) << "Request's URL";
        EXPECT_EQ(call(66274, h, kernel_va, 4), -1) << "Set_Body's data";
        EXPECT_EQ(call(66275, h, kernel_va, kernel_va), -1) << "Set_Param's texts";
        EXPECT_EQ(call(66276, h, kernel_va, kernel_va), -1) << "Add_Header_Field's texts";
        EXPECT_EQ(call(66278, h, kernel_va), -1) << "Configure_SSL's record";
        EXPECT_EQ(call(66279, h, kernel_va, 8080, 0), -1) << "Proxy_Connect's server";
        EXPECT_EQ(call(66280, h, kernel_va), -1) << "Configure's record";
        EXPECT_EQ(call(66281, h, 1, kernel_va, 4), -1) << "Extended_Config_Option's value";
        EXPECT_EQ(call(66277, h), 0) << "Clear_Header takes no pointer";
        EXPECT_EQ(call(66277, 0), -1) << "a null handle";
        EXPECT_EQ(call(66272, h), 0) << "Disconnect";
        EXPECT_EQ(call(66270, h), 0) << "Free_Session";
        EXPECT_EQ(call(66270, h), -7) << "freed already";
        EXPECT_EQ(call(66267), 0) << "Start of a started client";
        EXPECT_EQ(call(66268), 0) << "Stop";
        EXPECT_EQ(call(66268), -1) << "Stop of a stopped client";
    });
}

}  // namespace
