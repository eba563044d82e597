// identify: who the server takes us for. Prints what the server sends when we come online (the
// user directory, status) and its answer to the identify request.
#include "cli/Cli.h"
#include "proto/Requests.h"
#include "ws/Protocol.h"

namespace pvws::cli {

int RunIdentify(Session& session, const QStringList& args) {
    if (!args.isEmpty())
        throw UsageError("identify takes no arguments: " + args.join(' ').toStdString());
    session.Open();
    session.WaitUntilKnown();
    session.Send(IdentifyRequest());
    Frame reply = session.Await(
        [](const Frame& f) {
            return f.Code() == pv::kRequestCode && f.Int(4) == pv::kIdentifyReplySub;
        },
        "identify reply", [&](const Frame& f) { Print(session.Opts(), Decode(f)); });
    Print(session.Opts(), Decode(reply));
    return 0;
}

}  // namespace pvws::cli
