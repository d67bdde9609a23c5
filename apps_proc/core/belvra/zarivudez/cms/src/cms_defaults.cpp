// The built-in configuration files that the factory reset writes.
#include <iterator>

#include "cms.h"

namespace {

// Both pointers refer to string constants with static storage, so a row owns nothing and no caller
// may free or write through them.
struct DefaultFile {
    // Bare file name: the reset joins it to BLV_CFG_DIR with a slash, giving for example
    // "/belvra_cfg/debug.conf". It must not be "temp.conf", because a set or delete truncates that
    // path and then renames it away.
    const char *name;
    // The reset takes the length with strlen, so a zero byte inside the text would cut the written
    // file short there.
    const char *text;
};

// The "#confver" line has no '=', so no key matches it and a rewrite carries it over. Blank lines
// do not survive one: setting dbg_sms from 0 to 1 turns these 127 bytes into 126. Each piece needs
// its own '\n', since the compiler joins adjacent literals and two settings would otherwise become
// one line.
constexpr const char kDebug[] =
    "#confver 00.00.01\n"
    "\n"
    "dbg_kernel=0\n"
    "dbg_user=0\n"
    "dbg_modem=0\n"
    "dbg_gnss=0\n"
    "dbg_sms=0\n"
    "dbg_network=0\n"
    "dbg_omadm=0\n"
    "dbg_at_engine=0\n"
    "dbg_cm=0\n";

// Peer and host-name verification stay on unless a user turns them off.
constexpr const char kFota[] =
    "#confver 00.00.02\n"
    "\n"
    "fota_upgrade_url=http://firmware.example.com/fota/Packages\n"
    "fota_download_retry=30\n"
    "fota_skip_peer_verification=disable\n"
    "fota_skip_hostname_verification=disable\n"
    "fota_sslcert_path=\n"
    "fota_sslkey_path=\n"
    "fota_cainfo_path=\n";

// A read of "hostname" matches a 13-character line with an 8-character key, which leaves 13 - 8 -
// 1 = 4 characters of value.
constexpr const char kHostname[] =
    "#confver 00.00.00\n"
    "\n"
    "hostname=Vu4N\n";

// With no blank line to drop, setting ue_edrx_enable from 0 to 1 leaves the file at 81 bytes.
constexpr const char kLteCm[] =
    "#confver 00.00.01\n"
    "ue_drx=4\n"
    "ue_edrx_enable=0\n"
    "ue_edrx_cycle_length=1\n"
    "ue_edrx_ptw=4\n";

// A value is everything after the '=' that follows the key, so the spaces, brackets and '&' of the
// time zone need no quoting.
constexpr const char kNtpd[] =
    "#confver 00.00.00\n"
    "\n"
    "ntp_server_1=0.pool.ntp.org\n"
    "ntp_server_2=1.pool.ntp.org\n"
    "ntp_timezone=(UTC-08:00) Pacific Time (US & Canada)\n"
    "ntp_daylight_saving=disable\n"
    "tz=0\n";

// Keys here overlap: "pdn_retry_policy" also begins the earlier pdn_retry_policy_num line, and
// only the '=' required straight after the key keeps that line from matching. A key with nothing
// after its '=' still counts as found: a string read returns 0 and an empty string, where an
// absent key returns -1.
constexpr const char kPdnContext[] =
    "#confver 00.00.03\n"
    "\n"
    "attach_Apn=\n"
    "apn=\n"
    "authType=0\n"
    "pdpType=0\n"
    "auth_name=\n"
    "auth_password=\n"
    "lte_switch=1\n"
    "roaming_enable=1\n"
    "pdn_retry_policy_num=\n"
    "pdn_retry_policy=\n";

// No keys yet, but the file has to exist because a set does not create a missing one. The first
// set keeps the 18-byte version line, drops the blank line and appends the new setting.
constexpr const char kSms[] =
    "#confver 00.00.00\n"
    "\n";

// A system profile the image writes for the tools but does not read.
constexpr const char kSysini[] =
    "#confver 00.00.00\n"
    "# System Configure File\n"
    "sys_gcm_mode=manual\n"
    "sys_gcm_chosen_cm=modem\n"
    "\n"
    "# LAN\n"
    "sys_lan_if=rndis0\n"
    "sys_br_if=bridge0\n"
    "sys_lan_mac=02:00:00:00:00:01\n"
    "sys_lan_ip=192.168.15.1\n"
    "sys_lan_class=priA,priB,priC\n"
    "sys_default_lanip=192.168.15.1\n"
    "sys_lan_gateway=192.168.15.254\n"
    "sys_lan_mask=255.255.255.0\n"
    "\n"
    "# WAN\n"
    "sys_wan_if=rmnet0\n"
    "sys_voip_if=rmnet0\n"
    "sys_modem_if=\n"
    "sys_pppoe_if=ppp0\n"
    "\n"
    "# Wi-Fi\n"
    "sys_wifi_factory=-1\n"
    "sys_wifi_if=ra0\n"
    "\n"
    "# FIREWALL\n"
    "sys_firewall=1\n"
    "sys_pass_ipsec=enable\n"
    "sys_pass_pptp=enable\n"
    "sys_pass_l2tp=enable\n"
    "sys_filter_ident=enable\n"
    "sys_filter_anonymous=enable\n"
    "sys_filter_multicast=disable\n"
    "sys_filter_nat_redirect=enable\n"
    "sys_dmz=disable\n"
    "sys_dmz_ip=\n"
    "sys_block_wan_ping=enable\n"
    "sys_remote_web_management=disable\n"
    "sys_remote_web_management_port=8080\n"
    "\n"
    "# CM\n"
    "sys_modem_cm=enable\n"
    "\n"
    "# DHCP service\n"
    "sys_dhcp_service_type=server\n"
    "sys_dhcp_service_type_option=disable,server,relay\n"
    "sys_dhcp_server_pool_num=1\n"
    "sys_dhcp_relay_server_addr=\n"
    "sys_dhcp_relay_local_addr=\n"
    "sys_dhcp_relay_wan_if=rmnet0\n"
    "sys_dhcp_relay_lan_if=bridge0\n"
    "\n"
    "# DNS proxy\n"
    "sys_dns_proxy=enable\n"
    "sys_dns_server_mode=auto\n"
    "sys_dns_server=\n"
    "\n"
    "#IPV6\n"
    "sys_ipv6=enable\n"
    "sys_voip_ipv6=enable\n"
    "\n"
    "# NTP\n"
    "sys_ntp=enable\n"
    "sys_ntp_timezone=(UTC-06:00) Central Time (US & Canada)\n"
    "sys_ntp_daylight_saving=enable\n"
    "\n"
    "# HTTP(S) Server\n"
    "sys_http=/mnt/jffs2/httpd.conf\n"
    "\n"
    "# DDNS\n"
    "sys_ddns=disable\n"
    "sys_ddns_server_type=auto\n"
    "\n"
    "# UPNP\n"
    "sys_upnp=disable\n"
    "sys_upnp_manufacturer_url=http://www.example.com\n"
    "\n"
    "# AUTO PROVISION\n"
    "auto_provision_key=quilmo\n"
    "\n"
    "# SYSLOGD\n"
    "sys_syslogd=disable\n"
    "sys_syslog_ip=\n"
    "sys_syslog_port=514\n"
    "sys_syslog_level=1\n"
    "\n"
    "# PCAPD\n"
    "sys_pcapd=disable\n"
    "\n"
    "# Telnet\n"
    "sys_telnetd=disable\n"
    "\n"
    "# DRMD\n"
    "sys_drmd=disable\n"
    "sys_drmd_interval=60\n"
    "sys_drmd_server=http://diagnostics.example.com/drmd\n"
    "\n"
    "# WATCHDOG\n"
    "sys_watchdog=/mnt/jffs2/watchdog.conf\n"
    "\n"
    "# FOTA\n"
    "sys_fota=disable\n"
    "sys_fota_apn=data\n"
    "\n"
    "# OMA\n"
    "sys_oma=disable\n"
    "sys_oma_apn=data\n"
    "\n"
    "# TR069\n"
    "sys_tr069=disable\n"
    "sys_tr069_apn=data\n"
    "\n"
    "# SNMP\n"
    "sys_snmp=disable\n"
    "sys_snmp_apn=data\n"
    "\n"
    "# NFS\n"
    "sys_nfs_if=rmnet0\n"
    "sys_nfsd=disable\n"
    "sys_nfsd_ip=\n"
    "sys_nfsc=disable\n"
    "sys_nfsc_ip=\n"
    "\n"
    "# Public DNS\n"
    "sys_pubdns=disable\n"
    "sys_pubdns_server=9.9.9.9,1.1.1.1\n"
    "\n"
    "# Buzzer\n"
    "sys_buzzer=disable\n"
    "\n"
    "# IP Heartbeat\n"
    "sys_ip_heartbeat=disable\n"
    "\n"
    "# APP\n"
    "sys_app=disable\n"
    "\n"
    "# FTP\n"
    "sys_ftpd=disable\n"
    "\n"
    "# Product tpye\n"
    "sys_product_type=single\n"
    "\n"
    "# DATA PLANNER\n"
    "sys_data_planner=disable\n"
    "\n"
    "# BOOT TRACE\n"
    "sys_boottrace=disable\n"
    "\n"
    "# Antenna Switch\n"
    "sys_antenna=internal\n"
    "\n"
    "#VoLTE+CS\n"
    "sys_vapp=disable\n"
    "\n"
    "#VoIP\n"
    "sys_voip=disable\n"
    "\n"
    "# diag tool\n"
    "sys_diag_tool=disable\n"
    "\n"
    "# WAN fail-over\n"
    "sys_wan_failover=disable\n";

// Row order is the index order of the accessors and the order in which the reset writes. A new
// text reaches the device only through a row here; the count follows by itself.
constexpr DefaultFile kFiles[] = {
    {"debug.conf", kDebug},         {"fota.conf", kFota}, {"hostname.conf", kHostname},
    {"lte_cm.conf", kLteCm},        {"ntpd.conf", kNtpd}, {"pdn_context.conf", kPdnContext},
    {"sms.conf", kSms},             {"sysini.conf", kSysini},
};

// The texts are arrays, not pointers, so sizeof gives the length plus the terminator; for
// kHostname that is 18 + 1 + 14 = 33 after the subtraction. Changing the length of one of these
// five texts stops the build until its number is updated, while a same-length edit such as 0 to 1
// passes.
static_assert(sizeof kDebug - 1 == 127 && sizeof kHostname - 1 == 33 && sizeof kLteCm - 1 == 81 &&
              sizeof kPdnContext - 1 == 153 && sizeof kSms - 1 == 19);

}  // namespace

extern "C" {

// Taken from the table itself, so the reset loop covers a new row without a change there.
unsigned blv_cfg_default_count(void) { return unsigned(std::size(kFiles)); }
// The index is unsigned, so a negative argument converts to a huge one and fails the same bound
// check.
const char *blv_cfg_default_name(unsigned index) { return index < std::size(kFiles) ? kFiles[index].name : nullptr; }
// Shares its bound with the name lookup, so below the count both return non-null; the reset relies
// on this when it passes the text to strlen unchecked.
const char *blv_cfg_default_text(unsigned index) { return index < std::size(kFiles) ? kFiles[index].text : nullptr; }

}  // extern "C"
