// read DATE [COUNT]: COUNT days (7 unless given; the server sends at most 7) from DATE.
#include "cli/Cli.h"
#include "proto/Requests.h"
#include "ws/Protocol.h"

namespace pvws::cli {

int RunRead(Session& session, const QStringList& args) {
    if (args.isEmpty() || args.size() > 2) throw UsageError("read needs DATE and may have COUNT");
    const double date = DateArg(args[0], "DATE");
    const int count = args.size() > 1 ? IntArg(args[1], "COUNT", 0, 65535) : 7;
    session.Open();
    session.WaitUntilKnown();
    session.Send(ReadRequest(date, count));
    Frame reply = session.Await(
        [](const Frame& f) {
            return f.Code() == pv::kDayReplyCode && f.Int(4) == pv::kDayReplyRead;
        },
        "day reply");
    Print(session.Opts(), Decode(reply));
    return 0;
}

}  // namespace pvws::cli
