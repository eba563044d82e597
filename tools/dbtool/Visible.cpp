#include "dbtool/Visible.h"

namespace pvdb {
namespace {

// Whether the character puts on the screen what it is. A blank other than the space and a
// character with no glyph of its own would make two texts look alike, or move what follows.
bool Prints(char32_t u) {
    if (u == U' ') return true;
    switch (QChar::category(u)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            return true;
    }
}

QString Escape(char32_t u) {
    const auto hex = [u](int digits) {
        return QString("%1").arg(static_cast<uint>(u), digits, 16, QChar('0')).toUpper();
    };
    if (u < 0x100) return "\\x" + hex(2);
    if (u < 0x10000) return "\\u" + hex(4);
    return "\\U" + hex(8);
}

}  // namespace

QString Visible(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        char32_t u = c.unicode();
        qsizetype units = 1;
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            u = QChar::surrogateToUcs4(c, text[i + 1]);
            units = 2;
        }
        if (u == U'\\')
            out += "\\\\";
        else if (u == U'\n')
            out += "\\n";
        else if (u == U'\t')
            out += "\\t";
        else if (u == U'\r')
            out += "\\r";
        else if (Prints(u))
            out += QStringView(text).mid(i, units);
        else
            out += Escape(u);
        i += units - 1;
    }
    return out;
}

QString Quoted(const QString& text) {
    return '"' + Visible(text).replace('"', "\\\"") + '"';
}

}  // namespace pvdb
