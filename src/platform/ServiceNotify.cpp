#include "platform/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace pv {

// sd_notify returns 0 without a socket and a negative errno when sending fails; neither
// changes what the server does, so the result is not looked at.
void NotifyReady() {
    (void)sd_notify(0, "READY=1\nSTATUS=Listening");
}

void NotifyStopping() {
    (void)sd_notify(0, "STOPPING=1");
}

}  // namespace pv
