// PENDING: NAT is not built yet; its input hook passes every datagram on
// untouched and its ageing pass finds an empty table. NAT's own file
// replaces this one.
#include "ip4.h"

extern "C" netbuf *nat_input(netbuf *pkt) { return pkt; }
extern "C" int nat_age(void) { return 0; }
