/*
 * The data-call interface of applications: a handle with an event
 * callback, the call's parameters, start and stop, and the queries on a
 * call. Each call is one service call of the network manager
 * (netmgr_service.h), which owns the handles and the calls; a client hears
 * of its call only through its event callback.
 *
 * Results: 0; -1 the network manager refused; -2 a required pointer or the
 * handle missing, or a value out of range; -3 no memory; -20027 non-IP
 * data refused while the modem has suspended the flow.
 */
#pragma once

#include <stdint.h>

#include "dss_netctrl.h"
#include "netmgr_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zvapi_DSS_Hndl_t;   /* 0: none */
typedef dss_net_cb zvapi_DSS_Net_Ev_CB_t;
typedef netmgr_call_param zvapi_DSS_Call_Param_Value_t;
typedef netmgr_addr_info zvapi_DSS_Addr_Info_t;
typedef netmgr_pkt_stats zvapi_DSS_Data_Pkt_Stats_t;
typedef netmgr_filter_handles zvapi_DSS_Filter_Handles_t;
typedef dfs_rule_v01 zvapi_DSS_Filter_Rule_t;
typedef netmgr_filter_result zvapi_DSS_Filter_Result_t;

typedef struct zvapi_DSS_Call_End_Reason {
    uint16_t reason_type;
    uint32_t reason_code;
} zvapi_DSS_Call_End_Reason_t;

#define ZVAPI_DSS_ERR_NIPD_REFUSED (-20027)

int zvapi_DSS_Init(int mode);
int zvapi_DSS_Release(int mode);
int zvapi_DSS_Get_Data_Srvc_Hndl(zvapi_DSS_Net_Ev_CB_t cb, void *user_data, zvapi_DSS_Hndl_t *hndl);
int zvapi_DSS_Rel_Data_Srvc_Hndl(zvapi_DSS_Hndl_t hndl);
int zvapi_DSS_Set_Data_Call_Param(zvapi_DSS_Hndl_t hndl, uint8_t identifier, const zvapi_DSS_Call_Param_Value_t *info);
int zvapi_DSS_Start_Data_Call(zvapi_DSS_Hndl_t hndl);
int zvapi_DSS_Stop_Data_Call(zvapi_DSS_Hndl_t hndl);
int zvapi_DSS_Get_Pkt_Stats(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Data_Pkt_Stats_t *stats);
int zvapi_DSS_Reset_Pkt_Stats(zvapi_DSS_Hndl_t hndl);
/* family 0 IPv4, 1 IPv6 (2 is asked as 0). */
int zvapi_DSS_Get_Call_End_Reason(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Call_End_Reason_t *reason, uint8_t family);
int zvapi_DSS_Get_Call_Tech(zvapi_DSS_Hndl_t hndl, uint8_t *tech);
int zvapi_DSS_Get_Current_Data_Bearer_Tech(zvapi_DSS_Hndl_t hndl, uint8_t *bearer);
int zvapi_DSS_Get_Device_Name(zvapi_DSS_Hndl_t hndl, char *buf, uint32_t len);
int zvapi_DSS_Get_Zvmi_Port_Name(zvapi_DSS_Hndl_t hndl, char *buf, uint32_t len);
int zvapi_DSS_Get_IP_Addr_Count(zvapi_DSS_Hndl_t hndl, uint32_t *count);
int zvapi_DSS_Get_IP_Addr(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Addr_Info_t *info, int count);
int zvapi_DSS_Get_Link_Mtu(zvapi_DSS_Hndl_t hndl, uint32_t *mtu);
/* family 4 or 6 */
int zvapi_DSS_Get_IP_Addr_per_family(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Addr_Info_t *info, uint32_t family);
int dss_nipd_send(zvapi_DSS_Hndl_t hndl, const uint8_t *data, uint32_t len, uint8_t flag);
int dss_nipd_register_callback(zvapi_DSS_Hndl_t hndl, void *user_data, zvapi_DSS_Net_Ev_CB_t cb);
/* count rules (1..255) of IP version 4 or 6; result: the handles added. */
int zvapi_DSS_Add_MO_Exception_IPdata_Filters(zvapi_DSS_Hndl_t hndl, const zvapi_DSS_Filter_Rule_t *rules,
                                              uint32_t count, zvapi_DSS_Filter_Result_t *result);
int zvapi_DSS_Remove_MO_Exception_IPdata_Filters(zvapi_DSS_Hndl_t hndl, const zvapi_DSS_Filter_Handles_t *list);
/* status 0..2 */
int zvapi_DSS_Set_Data_Transfer_Status(zvapi_DSS_Hndl_t hndl, int32_t status);
/* family index 0 IPv4, 1 IPv6, 2 non-IP */
int zvapi_DSS_Get_Link_Mtu_per_family(zvapi_DSS_Hndl_t hndl, uint32_t family, uint32_t *mtu);
/* -8 when the modem does not support it. */
int zvapi_DSS_Get_Apn_Rate_Control(zvapi_DSS_Hndl_t hndl, uint32_t out[2]);
int zvapi_DSS_Get_Splmn_Rate_Control(zvapi_DSS_Hndl_t hndl, uint32_t *out);

/* The module calls 66137..66166: every pointer argument must lie, with its
 * length, in the calling module's memory (otherwise -1, nothing read or
 * written). The network manager binds the range to it at its start. */
int32_t zvapi_dss_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                  uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                                  uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
