// The descriptor record of a CDC instance: its interfaces, alternate
// settings and endpoints in the two-interface or single-interface layout,
// the interface association and the functional descriptors.
#include <cstring>

#include "cdc_internal.h"
#include "hsu_os_abstract.h"
#include "jos.h"

namespace cdc {
namespace {

// Lays out a function's interfaces, settings and endpoints in one zeroed CdcDescriptors block,
// from the choices in a cdc_desc_request. cdc_alloc_descriptors settles the interface numbers,
// adds the strings, runs the class's functional writer and fills either layout;
// cdc_free_descriptors undoes it. The tables point into their own block, so it must not be moved
// or copied while in use. A null ctx->descriptors means that no record exists.
void fill_pipe(core_pipe &p, uint8_t type, bool out) {
    p = core_pipe{};
    p.type = type;
    p.flags = out ? CORE_PIPE_DIR_OUT : 0;
    if (type == CORE_XFER_INTERRUPT) {
        p.mps_super = 1024, p.mps_high = 64, p.mps_full = 64;
        p.interval = 5;
    } else {
        p.mps_super = 1024, p.mps_high = 512, p.mps_full = 64;
        p.interval = 32;
    }
}

// The endpoints of a setting in order: interrupt IN, bulk IN, bulk OUT.
uint8_t fill_pipes(core_pipe *pipes, bool intr, bool in, bool out) {
    // n is both the next slot and the count, so an absent endpoint leaves no gap: interrupt and
    // bulk OUT alone take slots 0 and 1, and 2 is returned.
    uint8_t n = 0;
    if (intr) fill_pipe(pipes[n++], CORE_XFER_INTERRUPT, false);
    if (in) fill_pipe(pipes[n++], CORE_XFER_BULK, false);
    if (out) fill_pipe(pipes[n++], CORE_XFER_BULK, true);
    return n;
}

void set_alt(core_alt_setting &alt, core_pipe *pipes, uint8_t count) { alt = core_alt_setting{count, pipes, nullptr, 0}; }

}  // namespace

int cdc_alloc_descriptors(cdc_ctx *ctx, const cdc_desc_request &req) {
    // An existing record is not replaced; it has to be freed first.
    if (ctx->descriptors != nullptr) return HSU_OS_EINVAL;
    auto *d = static_cast<CdcDescriptors *>(JOS_MALLOC(sizeof(CdcDescriptors)));
    if (d == nullptr) return HSU_OS_ENOMEM;
    std::memset(d, 0, sizeof *d);
    const uint8_t base = core_get_available_iface(ctx->core);
    // With 0xFF the core's next free number is used: base 3 gives control 3 and data 4, or 3 for
    // both in the single layout. The functional descriptors and the association need these numbers
    // now, while the interface records say CORE_IFACE_NUMBER_AUTO, so the core must arrive at the
    // same ones.
    const uint8_t ctrl_if = req.if_num != 0xFF ? req.if_num : base;
    const bool two = !req.single_iface;
    const uint8_t data_if = two ? uint8_t(ctrl_if + 1) : ctrl_if;
    const bool vendor = (ctx->init.flags & CDC_INIT_VENDOR_SPECIFIC) != 0;
    // Zero counts as not given and becomes 0xFF.
    const uint8_t sub = req.subclass != 0 ? req.subclass : 0xFF;
    const uint8_t proto = req.protocol != 0 ? req.protocol : 0xFF;
    if (ctx->init.ctrl_string != nullptr)
        d->ctrl_string = core_add_string_descriptor(ctx->core, ctx->init.ctrl_string, CORE_STRING_OTHER);
    if (two && ctx->init.data_string != nullptr)
        d->data_string = core_add_string_descriptor(ctx->core, ctx->init.data_string, CORE_STRING_OTHER);
    if (req.functional != nullptr && !(ctx->init.flags & CDC_INIT_NO_FUNC_DESC)) {
        d->functional_length = req.functional(ctx, nullptr, ctrl_if, data_if);
        if (d->functional_length != 0) {
            d->functional = static_cast<uint8_t *>(JOS_MALLOC(d->functional_length));
            if (d->functional == nullptr) {
                JOS_FREE(d);
                return HSU_OS_ENOMEM;
            }
            req.functional(ctx, d->functional, ctrl_if, data_if);
        }
    }
    core_interface &ctrl = d->ifaces[0];
    ctrl.request = req.handler;
    ctrl.number = req.if_num != 0xFF ? req.if_num : CORE_IFACE_NUMBER_AUTO;
    ctrl.if_class = vendor ? 0xFF : 0x02;
    ctrl.if_subclass = sub;
    ctrl.if_protocol = proto;
    ctrl.string_slot = d->ctrl_string;
    ctrl.class_desc = d->functional;
    ctrl.class_desc_length = d->functional_length;
    ctrl.alts = d->alts[0];
    if (two) {  // the two-interface layout (cdc_alloc_descriptors_mult)
        set_alt(d->alts[0][0], d->pipes[0][0], fill_pipes(d->pipes[0][0], req.interrupt_in, false, false));
        ctrl.alt_count = 1;
        core_interface &data = d->ifaces[1];
        data.request = req.handler;
        data.number = req.if_num != 0xFF ? uint8_t(req.if_num + 1) : CORE_IFACE_NUMBER_AUTO;
        data.if_class = 0x0A;
        data.string_slot = d->data_string;
        data.alts = d->alts[1];
        // Setting 0 is empty and the endpoints sit in setting 1. data_enable relies on this,
        // taking an alt_count of 2 as the sign of it.
        if (req.data_alt0) {
            set_alt(d->alts[1][0], d->pipes[1][0], 0);
            set_alt(d->alts[1][1], d->pipes[1][1], fill_pipes(d->pipes[1][1], false, req.bulk_in, req.bulk_out));
            data.alt_count = 2;
        } else {
            set_alt(d->alts[1][0], d->pipes[1][0], fill_pipes(d->pipes[1][0], false, req.bulk_in, req.bulk_out));
            data.alt_count = 1;
        }
        // The association is added only for a function with both bulk directions. For control
        // interface 3 it reads 8, 11, 3, 2, 2, 0, 0, 0: two interfaces starting at 3.
        if (req.bulk_in && req.bulk_out && !(ctx->init.flags & CDC_INIT_NO_IAD)) {
            const uint8_t iad[8] = {8, 11, ctrl_if, 2, 0x02, 0, 0, 0};
            std::memcpy(d->iad, iad, 8);
            d->desc.iad = d->iad;
        }
        d->desc.iface_count = 2;
    } else {  // the single-interface layout (cdc_alloc_descriptors_single)
        // The interrupt endpoint is in both settings, so it exists before the host selects the one
        // with the bulk endpoints.
        if (req.data_alt0) {
            set_alt(d->alts[0][0], d->pipes[0][0], fill_pipes(d->pipes[0][0], req.interrupt_in, false, false));
            set_alt(d->alts[0][1], d->pipes[0][1],
                    fill_pipes(d->pipes[0][1], req.interrupt_in, req.bulk_in, req.bulk_out));
            ctrl.alt_count = 2;
        } else {
            set_alt(d->alts[0][0], d->pipes[0][0],
                    fill_pipes(d->pipes[0][0], req.interrupt_in, req.bulk_in, req.bulk_out));
            ctrl.alt_count = 1;
        }
        d->desc.iface_count = 1;
    }
    d->desc.max_speed = CORE_SPEED_HIGH;
    d->desc.ifaces = d->ifaces;
    // Stored after the last failing return, so the instance never holds a half-built record.
    ctx->descriptors = d;
    ctx->ctrl_if = ctrl_if;
    ctx->in_if = ctx->out_if = data_if;
    return 0;
}

// Safe to repeat, because the pointer is cleared at the end. Slot 0 means that no string was
// added. The functional bytes go before the block that holds their pointer.
void cdc_free_descriptors(cdc_ctx *ctx) {
    CdcDescriptors *d = ctx->descriptors;
    if (d == nullptr) return;
    if (d->ctrl_string != 0) core_release_string_descriptor(ctx->core, d->ctrl_string);
    if (d->data_string != 0) core_release_string_descriptor(ctx->core, d->data_string);
    if (d->functional != nullptr) JOS_FREE(d->functional);
    JOS_FREE(d);
    ctx->descriptors = nullptr;
}

}  // namespace cdc
