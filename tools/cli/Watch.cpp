// watch: every frame the server sends, decoded, until the timeout (none unless given), a signal
// or the server closing the connection.
#include "cli/Cli.h"

namespace pvws::cli {

int RunWatch(Session& session, const QStringList& args) {
    if (!args.isEmpty())
        throw UsageError("watch takes no arguments: " + args.join(' ').toStdString());
    session.SetTimeout(-1);
    session.Open();
    while (std::optional<Frame> f = session.Next()) Print(session.Opts(), Decode(*f));
    if (session.Station().ServerClosed())
        Print(session.Opts(), "server closed the connection", QJsonObject{{"type", "closed"}});
    return 0;
}

}  // namespace pvws::cli
