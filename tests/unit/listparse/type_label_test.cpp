/*
 * Checks the French type text that type_label derives from an entry's name and directory flag.
 */
#include <gtest/gtest.h>

#include "sessions/remote_entry.h"

namespace zuvex {
namespace {

TEST(TypeLabel, NamesTheKindAndTheLastExtension) {
    struct Case {
        std::string name;
        bool is_dir;
        std::string label;
    };
    // The text after the last dot counts, in capitals: "a.tar.gz" gives GZ. A leading dot counts
    // as well, so ".bashrc" has an extension, and "trailing." keeps the blank before its empty
    // one.
    const Case cases[] = {
        {"docs", true, "Dossier de fichiers"},
        {"archive.d", true, "Dossier de fichiers"},
        {"a.tar.gz", false, "Fichier GZ"},
        {"photo.JpEg", false, "Fichier JPEG"},
        {"Makefile", false, "Fichier"},
        {"trailing.", false, "Fichier "},
        {".bashrc", false, "Fichier BASHRC"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", false, "Fichier PDF"},
        {"x.7z", false, "Fichier 7Z"},
    };
    for (const Case& c : cases) {
        RemoteEntry entry;
        entry.name = c.name;
        entry.is_dir = c.is_dir;
        EXPECT_EQ(type_label(entry), c.label) << c.name;
    }
}

}  // namespace
}  // namespace zuvex
