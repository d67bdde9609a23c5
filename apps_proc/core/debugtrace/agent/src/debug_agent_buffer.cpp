// The built-in instruction buffer: the default source nested, then the end
// of the buffer; the comment lines keep room for instructions placed in the
// image.
#include "debug_agent_buffer.h"

#define DA_COMMENT_LINE "###########################################################################\n"
#define DA_COMMENT_10                                                                                   \
    DA_COMMENT_LINE DA_COMMENT_LINE DA_COMMENT_LINE DA_COMMENT_LINE DA_COMMENT_LINE DA_COMMENT_LINE   \
        DA_COMMENT_LINE DA_COMMENT_LINE DA_COMMENT_LINE DA_COMMENT_LINE

namespace debug_agent {

alignas(4) const char kBuiltInBuffer[kBuiltInBufferSize] =
    "#DEBUG_AGENT_CONFIG_BUFFER_START\n"
    "startup agent_cfg_def.txt\n"
    "end\n" DA_COMMENT_10 DA_COMMENT_10 DA_COMMENT_10 DA_COMMENT_10 DA_COMMENT_10 DA_COMMENT_10 DA_COMMENT_10
        DA_COMMENT_10 "#DEBUG_AGENT_CONFIG_BUFFER_END\n";

static_assert(sizeof(DA_COMMENT_LINE) == 77);

}  // namespace debug_agent
