/*
 * Writes and reads the data of a drag. The writing side builds its JSON by hand to fix the spacing
 * and escapes, while the reading side uses Qt's parser and accepts any valid JSON layout. What is
 * read may come from another program, so types and names are checked before use.
 */
#include "widgets/drag_payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QUrl>

#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {

namespace {

// Appends `text` with its quotes; the result is pure ASCII, so it needs no encoding step.
void append_json_string(QByteArray& out, const QString& text) {
    out += '"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // The escape needs exactly four hex digits: U+00E9 gives "e9", padded to "00e9". DEL
            // (0x7f) is escaped too.
            if (u < 0x20 || u > 0x7e) {
                // UTF-16 units, so characters beyond the BMP come out as surrogate pairs.
                out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
            } else {
                // Only 0x20 to 0x7e gets here, so the narrowing cast loses nothing.
                out += static_cast<char>(u);
            }
        }
    }
    out += '"';
}

// The validator can reject a name by an empty result or by throwing SecurityError; both become
// false here, so one bad name does not abort the decoding of the rest.
bool is_safe_name(const QString& name) {
    try {
        return validate_entry_name(name.toStdString()).has_value();
    } catch (const SecurityError&) {
        return false;
    }
}

// Empty data counts as a parse error, and a valid document whose top level is an array is refused
// as well.
std::optional<QJsonObject> parse_object(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace

QByteArray encode_payload(const DragPayload& payload) {
    QByteArray out = "{\"kind\": ";
    append_json_string(out, payload.kind);
    out += ", \"names\": [";
    for (qsizetype i = 0; i < payload.names.size(); ++i) {
        if (i > 0) out += ", ";
        append_json_string(out, payload.names[i]);
    }
    out += "]}";
    return out;
}

// Does not look at the names, so an answer here does not promise that decode_payload succeeds:
// {"kind": "local"} has a kind but decodes to nothing.
std::optional<QString> payload_kind(const QByteArray& data) {
    const std::optional<QJsonObject> object = parse_object(data);
    if (!object || !object->value(QStringLiteral("kind")).isString()) return std::nullopt;
    return object->value(QStringLiteral("kind")).toString();
}

std::optional<DragPayload> decode_payload(const QByteArray& data) {
    const std::optional<QJsonObject> object = parse_object(data);
    if (!object) return std::nullopt;
    const QJsonValue kind = object->value(QStringLiteral("kind"));
    const QJsonValue names = object->value(QStringLiteral("names"));
    if (!kind.isString() || !names.isArray()) return std::nullopt;
    DragPayload payload{kind.toString(), {}};
    for (const QJsonValue& name : names.toArray()) {
        // Bad entries are skipped one by one: ["a", 3] keeps just "a". The list can therefore end
        // up empty while a payload is still returned.
        if (name.isString() && is_safe_name(name.toString())) payload.names.push_back(name.toString());
    }
    return payload;
}

QMimeData* make_drag_mime(const QString& kind, const QStringList& names,
                          const std::function<QString(const QString&)>& path_resolver) {
    // Has no parent: the caller owns it until it is handed on, for instance to a QDrag, which
    // takes ownership.
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(ITEMS_MIME), encode_payload({kind, names}));
    if (kind == QStringLiteral("local") && path_resolver) {
        QList<QUrl> urls;
        urls.reserve(names.size());
        for (const QString& name : names) urls.push_back(QUrl::fromLocalFile(path_resolver(name)));
        mime->setUrls(urls);
    }
    return mime;
}

QStringList local_file_paths(const QMimeData& mime) {
    QStringList paths;
    for (const QUrl& url : mime.urls()) {
        if (url.isLocalFile()) paths.push_back(url.toLocalFile());
    }
    return paths;
}

}  // namespace zuvex
