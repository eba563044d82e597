// copy FROM TO [SECTIONS]: the chosen sections of day FROM onto day TO (all unless named; any of
// title, notes, schedule, list1, list2, as separate words or separated by commas).
#include "cli/Cli.h"
#include "proto/Requests.h"
#include "ws/Protocol.h"

namespace pvws::cli {

int RunCopy(Session& session, const QStringList& args) {
    if (args.size() < 2) throw UsageError("copy needs FROM and TO");
    const double from = DateArg(args[0], "FROM");
    const double to = DateArg(args[1], "TO");
    CopySections s;
    if (args.size() > 2) {
        s = CopySections{false, false, false, false, false};
        for (const QString& word : args.mid(2).join(',').split(',', Qt::SkipEmptyParts)) {
            if (word == "title")
                s.Title = true;
            else if (word == "notes")
                s.Notes = true;
            else if (word == "schedule")
                s.Schedule = true;
            else if (word == "list1")
                s.List1 = true;
            else if (word == "list2")
                s.List2 = true;
            else if (word == "all")
                s = CopySections{};
            else
                throw UsageError("unknown section " + word.toStdString() +
                                 " (title, notes, schedule, list1, list2 or all)");
        }
    }
    session.Open();
    session.WaitUntilKnown();
    session.Send(CopyRequest(from, to, s));
    Frame reply = session.Await(
        [](const Frame& f) {
            return (f.Code() == pv::kDayReplyCode && f.Int(4) == pv::kDayReplyCopy) ||
                   (f.Code() == pv::kRefusalCode && f.Int(8) == pv::kCopyDataCode);
        },
        "answer to the copy");
    Print(session.Opts(), Decode(reply));
    return reply.Code() == pv::kRefusalCode ? 1 : 0;
}

}  // namespace pvws::cli
