// Addresses of the built-in test module "my module" (my_module.S): its
// functions and data as the image places them.
#pragma once

#include <cstdint>

namespace my_module {

constexpr uint32_t kBase = 0x60000000;
constexpr uint32_t kShell = kBase + 0x80;
constexpr uint32_t kStart = kBase + 0x100;        // mov r4, #0
constexpr uint32_t kLoop = kStart + 0x4;           // add r4, r4, #1
constexpr uint32_t kLoopMov = kLoop + 0x4;         // mov r0, r4
constexpr uint32_t kLoopCall = kLoop + 0x8;        // bl tick
constexpr uint32_t kLoopBack = kLoop + 0xC;        // b loop
constexpr uint32_t kTick = kLoop + 0x10;           // mov r1, #100
constexpr uint32_t kTickReturn = kTick + 0x4;      // bx lr
constexpr uint32_t kCallbackLoop = kBase + 0x180;
constexpr uint32_t kOnCallback = kBase + 0x200;
constexpr uint32_t kFault = kBase + 0x280;
constexpr uint32_t kData = kBase + 0x1000;         // data area
constexpr uint32_t kTickDesc = kData;               // F3 descriptor of the tick
constexpr uint32_t kScratch = kData + 0x100;        // past the initialised data
constexpr uint32_t kApplicationId = 7;

}  // namespace my_module
