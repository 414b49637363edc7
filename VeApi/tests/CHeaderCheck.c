/* Builds the C interface's header as C: instrumented programs written in C include it. */
#include "VeApi/VeApi.h"

uint32_t VeApiHeaderVersionForC(void) {
    VeApiLogHook const hook = 0;
    (void)hook;
    return VEAPI_INTERFACE_VERSION;
}
