#include "runsession.h"

#include "boot.h"
#include "error_codes.h"
#include "pcmails.h"

int RunSession(SessionContext &session)
{
    int rc = DetectTargetFreq(session);
    if (rc != ZP4_SUCCESS)
        return rc;
    {
        BootLockHold hold(session);
        rc = DownloadTargetCode(session);
    }
    if (rc != ZP4_SUCCESS)
        return rc;
    SwVersion version;
    return MailReadSwVersion(session, &version);
}
