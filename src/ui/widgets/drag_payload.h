#pragma once
// What a drag between the panes carries: MIME type "application/x-zuvexftp-items", a JSON object
// {"kind": "local" | "remote", "names": [bare names of the source pane's current folder]}; a drag
// from the local list also carries the files' URLs so that the desktop receives them.
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

class QMimeData;

namespace zuvex {

inline constexpr const char* ITEMS_MIME = "application/x-zuvexftp-items";

struct DragPayload {
    QString kind;
    QStringList names;
};

// `{"kind": "local", "names": ["a", "b"]}`: a comma and a blank between members, a colon and a
// blank after names, every character outside ASCII as a \u escape.
QByteArray encode_payload(const DragPayload& payload);
// The payload's kind, or absent when the data is not a JSON object with a string "kind".
std::optional<QString> payload_kind(const QByteArray& data);
// Kind and names, or absent when either is missing. Only names that are one safe path component
// are kept (a forged drag cannot name "../x" or "a/b").
std::optional<DragPayload> decode_payload(const QByteArray& data);

// The MIME data of a drag from a file list of `kind`; with a resolver (the local pane's), the
// URLs of the files too.
QMimeData* make_drag_mime(const QString& kind, const QStringList& names,
                          const std::function<QString(const QString&)>& path_resolver);
// Absolute paths of the local-file URLs of a drop, in URL order (other URLs are left out).
QStringList local_file_paths(const QMimeData& mime);

}  // namespace zuvex
