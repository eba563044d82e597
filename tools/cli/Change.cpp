// change DATE WHAT ...: one change to one day, acknowledged by the server's notice (which shows
// the values the change replaced) or refused.
//
//   title TEXT                  the day's title
//   notes TEXT                  the day's notes
//   row N LABEL TEXT            schedule row N (0-69)
//   insert-row N LABEL TEXT     a new row N, the rows below move down (when row 69 is free)
//   delete-row N                row N goes, the rows below move up
//   entry LIST N TEXT           entry N (0-59) of list LIST (1 or 2)
//   insert-entry LIST N TEXT    a new entry N, the entries below move down
//   delete-entry LIST N         entry N goes, the entries below move up
//   restore-entry LIST N        puts back the text the last deletion saved
//   code C [SUB] [--label L] [--text T]   any change code as it is
// --tag N anywhere sets the tag the notice carries back.
#include "cli/Cli.h"
#include "net/Reception.h"
#include "platform/Cp1251.h"
#include "proto/Requests.h"
#include "ws/Protocol.h"

namespace pvws::cli {
namespace {

void SetLabel(pv::Request& r, const QString& label) {
    if (pv::ToCp1251(label).size() > 5)
        throw UsageError("LABEL must be at most 5 characters: " + label.toStdString());
    r.Label.assign(label);
}

void SetText(pv::Request& r, const QString& text) {
    if (pv::ToCp1251(text).size() > 255)
        throw UsageError("TEXT must be at most 255 characters: " + text.left(40).toStdString() +
                         "...");
    r.Text.assign(text);
}

void Need(const QStringList& a, int n, const char* form) {
    if (a.size() != n) throw UsageError(std::string("change DATE ") + form);
}

pv::Request Build(QStringList a) {
    int tag = 0;
    QString label, text;
    bool haveLabel = false, haveText = false;
    for (int i = 0; i < a.size();) {
        auto value = [&](const char* name) {
            if (i + 1 >= a.size()) throw UsageError(std::string(name) + " needs a value");
            QString v = a[i + 1];
            a.remove(i, 2);
            return v;
        };
        if (a[i] == "--tag")
            tag = IntArg(value("--tag"), "--tag", 0, 255);
        else if (a[i] == "--label")
            label = value("--label"), haveLabel = true;
        else if (a[i] == "--text")
            text = value("--text"), haveText = true;
        else
            ++i;
    }
    if (a.size() < 2) throw UsageError("change needs DATE and what to change");
    const double date = DateArg(a[0], "DATE");
    const QString what = a[1];
    a = a.mid(2);
    pv::Request r = NewRequest(0);
    auto list = [&](int i) { return IntArg(a[i], "LIST", 1, 2); };
    auto entry = [&](int i) { return IntArg(a[i], "entry N", 0, pv::kListEntries - 1); };
    auto row = [&](int i) { return IntArg(a[i], "row N", 0, pv::kScheduleRows - 1); };
    if (what == "title") {
        Need(a, 1, "title TEXT");
        r.Code = pv::kChangeTitle;
        SetText(r, a[0]);
    } else if (what == "notes") {
        Need(a, 1, "notes TEXT");
        r.Code = pv::kChangeNotes;
        if (pv::ToCp1251(a[0]).size() > 2047)
            throw UsageError("notes must be at most 2,047 characters");
        SetNotes(r, a[0]);
    } else if (what == "row" || what == "insert-row") {
        Need(a, 3, "row|insert-row N LABEL TEXT");
        r.Code = what == "row" ? pv::kChangeRow : pv::kInsertRow;
        r.SubCode = row(0);
        SetLabel(r, a[1]);
        SetText(r, a[2]);
    } else if (what == "delete-row") {
        Need(a, 1, "delete-row N");
        r.Code = pv::kDeleteRow;
        r.SubCode = row(0);
    } else if (what == "entry" || what == "insert-entry") {
        Need(a, 3, "entry|insert-entry LIST N TEXT");
        r.Code = list(0) == 1 ? pv::kChangeEntry1 : pv::kChangeEntry2;
        r.SubCode = entry(1);
        if (what == "insert-entry") r.Label.assign(QString("1"));
        SetText(r, a[2]);
    } else if (what == "delete-entry" || what == "restore-entry") {
        Need(a, 2, "delete-entry|restore-entry LIST N");
        if (what == "delete-entry")
            r.Code = list(0) == 1 ? pv::kDeleteEntry1 : pv::kDeleteEntry2;
        else
            r.Code = list(0) == 1 ? pv::kRestoreEntry1 : pv::kRestoreEntry2;
        r.SubCode = entry(1);
    } else if (what == "code") {
        if (a.isEmpty() || a.size() > 2) throw UsageError("change DATE code C [SUB]");
        r.Code = IntArg(a[0], "C", -2147483647, 2147483647);
        if (r.Code == pv::kCopyDataCode || r.Code == pv::kRequestCode ||
            r.Code == pv::kNetworkFaultCode || r.Code == pv::kMailCode)
            throw UsageError("code " + a[0].toStdString() + " is no change");
        if (a.size() > 1) r.SubCode = IntArg(a[1], "SUB", -2147483647, 2147483647);
    } else {
        throw UsageError("unknown change " + what.toStdString() +
                         " (title, notes, row, insert-row, delete-row, entry, insert-entry, "
                         "delete-entry, restore-entry, code)");
    }
    if (haveLabel) SetLabel(r, label);
    if (haveText) SetText(r, text);
    r.Date = date;
    r.Tag = static_cast<std::uint8_t>(tag);
    return r;
}

}  // namespace

int RunChange(Session& session, const QStringList& args) {
    const pv::Request request = Build(args);
    session.Open();
    session.WaitUntilKnown();
    session.Send(Bytes(request));
    Frame reply = session.Await(
        [&](const Frame& f) {
            return f.Code() == pv::kNoticeCode ||
                   (f.Code() == pv::kRefusalCode && f.Int(8) == request.Code);
        },
        "notice");
    Print(session.Opts(), Decode(reply));
    return reply.Code() == pv::kRefusalCode ? 1 : 0;
}

}  // namespace pvws::cli
