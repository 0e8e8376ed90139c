#include "runsession.h"

#include "error_codes.h"

int RunSession(SessionContext &session)
{
    (void)session;
    // The boot download is the run's first step and is not built yet, so a run can never see
    // the target in boot mode: it ends the way a run without a target in boot mode ends.
    return ZP4_ERR_NO_BOOT_MODE;
}
