// Folders, listings, names, renames, permissions and the control-character guard.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <regex>

#include "conformance/suite.h"
#include "security/errors.h"

namespace zuvex::conformance {
namespace {

using Names = std::vector<std::string>;

// Drops every trailing slash except a lone root: "/a//" becomes "/a" and "/" stays, so that a cwd
// compares equal whichever way the server writes it.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The label names the case in failure messages and is also the key looked up among the target's
// known failures, so changing one affects both.
struct NameCase {
    const char* label;
    std::string name;
};

// Names that break quoting, URL encoding, listing parsers and trimming.
std::vector<NameCase> awkward_names() {
    // These serve as file and as folder names. The long one has 204 bytes, and 212 once the rename
    // test adds its prefix, still under the 255-byte limit common to file systems.
    return {
        {"space", "with space.txt"},
        {"leading_blank", " leading blank.txt"},
        {"trailing_blank", "trailing blank.txt "},
        {"non_ascii", "été Ünïcödé 日本語 ✓.txt"},
        {"single_quote", "it's.txt"},
        {"double_quote", "say \"hi\".txt"},
        {"url_reserved", "#%?&+[]@<>.txt"},
        {"percent_escape", "100%20%25 done.txt"},
        {"punctuation", "a+b=c;d,e!$(1){2}~^`.txt"},
        {"dash_first", "-rf"},
        {"long", std::string(200, 'n') + ".txt"},
    };
}

// Runs one sub-case's step; a failure is reported under the sub-case's label and the next goes on.
void attempt(const char* label, const std::function<void()>& step) {
    // Only exceptions need catching: an EXPECT that fails inside the step records itself and lets
    // the step run on.
    try {
        step();
    } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": " << error.what();
    }
}

// The awkward names that are not known failures of the target.
std::vector<NameCase> awkward_names_to_run(const std::function<bool(const std::string&)>& skip) {
    std::vector<NameCase> names;
    // The loop keeps the returned vector alive until it ends, so its elements can be moved from.
    for (NameCase& name_case : awkward_names()) {
        if (!skip(name_case.label)) names.push_back(std::move(name_case));
    }
    return names;
}

}  // namespace

TEST_P(Session, Directories) {
    ZUVEX_REQUIRE_CAPABILITY(directories);
    RemoteSession& main = session();
    const std::string folder = at("alpha");
    main.mkdir(folder);

    const std::vector<RemoteEntry> entries = main.listdir(work());
    // Listing a folder also makes it the session's current one, which later steps check again.
    EXPECT_EQ(without_trailing_slash(main.cwd), work());
    // Fatal, because entries[0] is read next and does not exist in an empty listing.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "alpha");
    EXPECT_TRUE(entries[0].is_dir);

    EXPECT_TRUE(main.listdir(folder).empty());
    EXPECT_EQ(without_trailing_slash(main.cwd), folder);
    if (!skip_known("trailing_slash")) {
        EXPECT_TRUE(main.listdir(folder + "/").empty());
        EXPECT_EQ(names_in(work() + "/"), Names{"alpha"});
    }

    main.rmdir(folder);
    EXPECT_EQ(names_in(work()), Names{});

    // Doubled and trailing slashes name the same folder.
    if (!skip_known("mkdir_slashes")) {
        session().mkdir(work() + "//beta/");
        EXPECT_EQ(names_in(work()), Names{"beta"});
        session().rmdir(work() + "/beta/");
        EXPECT_EQ(names_in(work()), Names{});
    }
}

TEST_P(Session, Mkdirs) {
    ZUVEX_REQUIRE_CAPABILITY(directories);
    RemoteSession& main = session();
    // Runs of slashes count as one, so this path must create exactly three levels and no
    // empty-named one.
    main.mkdirs(work() + "//one///two/three/");
    EXPECT_EQ(names_in(work()), Names{"one"});
    EXPECT_EQ(names_in(at("one")), Names{"two"});
    EXPECT_EQ(names_in(at("one/two")), Names{"three"});

    // Levels that already exist do not stop the creation of the next one.
    main.mkdirs(at("one/two/four"));
    // Names are expected in sorted order, not in order of creation: "four" was made last. The
    // extra parentheses stop the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(names_in(at("one/two")), (Names{"four", "three"}));
}

TEST_P(Session, Listing) {
    put(at("file.bin"), pattern_bytes(1234, 1));
    put(at("empty"), "");
    if (caps().directories) session().mkdir(at("sub"));

    const std::vector<RemoteEntry> entries = session().listdir(work());
    EXPECT_EQ(without_trailing_slash(session().cwd), work());
    // The count covers what the loop cannot: the loop rejects unknown names but would not notice
    // an absent one.
    EXPECT_EQ(entries.size(), caps().directories ? 3u : 2u);
    for (const RemoteEntry& entry : entries) {
        EXPECT_NE(entry.name, ".");
        EXPECT_NE(entry.name, "..");
        // An entry carries its bare name, never a path.
        EXPECT_EQ(entry.name.find('/'), std::string::npos) << entry.name;
        if (entry.name == "file.bin") {
            EXPECT_FALSE(entry.is_dir);
            EXPECT_EQ(entry.size, 1234);
        } else if (entry.name == "empty") {
            EXPECT_FALSE(entry.is_dir);
            EXPECT_EQ(entry.size, 0);
        } else if (entry.name == "sub") {
            EXPECT_TRUE(entry.is_dir);
        } else {
            ADD_FAILURE() << "unexpected entry " << entry.name;
        }
    }
}

// Every name goes through create, list, size, read, rename and delete; the steps are batched so
// that listings (costly on FTP, and through proxies) stay few.
TEST_P(Session, AwkwardFileNames) {
    const std::vector<NameCase> names = awkward_names_to_run([this](const std::string& label) { return skip_known(label); });
    std::map<std::string, std::string> bodies;
    // Each name gets its own length and content, 1100 bytes with seed 100, then 1101 with seed
    // 101, so a body returned for the wrong name already differs in size.
    std::uint32_t seed = 100;
    for (const NameCase& name_case : names) {
        bodies[name_case.name] = pattern_bytes(1000 + seed, seed);
        ++seed;
        attempt(name_case.label, [&] { put(at(name_case.name), bodies[name_case.name]); });
    }
    const std::vector<RemoteEntry> listed = session().listdir(work());
    for (const NameCase& name_case : names) {
        // The comparison is exact, so a trimmed blank or a decoded "%20" counts as not listed.
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const RemoteEntry& e) { return e.name == name_case.name; });
        if (entry == listed.end()) {
            ADD_FAILURE() << name_case.label << ": not listed";
            continue;
        }
        EXPECT_FALSE(entry->is_dir) << name_case.label;
        EXPECT_EQ(entry->size, static_cast<std::int64_t>(bodies[name_case.name].size())) << name_case.label;
    }
    // Surplus entries show up only here, since the loop above looks just for the expected names.
    EXPECT_EQ(listed.size(), names.size()) << "listing holds: " << ::testing::PrintToString(names_in(work()));

    Names renamed;
    for (const NameCase& name_case : names) {
        const std::string& body = bodies[name_case.name];
        attempt(name_case.label, [&] {
            EXPECT_EQ(session().size(at(name_case.name)), static_cast<std::int64_t>(body.size())) << name_case.label;
            EXPECT_TRUE(same_bytes(get(at(name_case.name)), body)) << name_case.label;
            // The prefix also moves the awkward start inward: "-rf" no longer begins with a dash,
            // and the leading blank becomes a double blank in the middle.
            session().rename(at(name_case.name), at("renamed " + name_case.name));
        });
        // Added even when the step failed, so that a rename that did not happen shows as a
        // difference in the listing below.
        renamed.push_back("renamed " + name_case.name);
    }
    std::sort(renamed.begin(), renamed.end());
    EXPECT_EQ(names_in(work()), renamed);

    for (const NameCase& name_case : names) {
        attempt(name_case.label, [&] {
            const std::string path = at("renamed " + name_case.name);
            // Asking for the size under the new name first shows that the rename kept the file's
            // length, before the file is gone.
            EXPECT_EQ(session().size(path), static_cast<std::int64_t>(bodies[name_case.name].size())) << name_case.label;
            session().delete_file(path);
        });
    }
    EXPECT_EQ(names_in(work()), Names{});
}

TEST_P(Session, AwkwardFolderNames) {
    ZUVEX_REQUIRE_CAPABILITY(directories);
    const std::vector<NameCase> names = awkward_names_to_run([this](const std::string& label) { return skip_known(label); });
    // All folders are created before the single listing that checks them, which keeps listings few
    // here too.
    for (const NameCase& name_case : names) attempt(name_case.label, [&] { session().mkdir(at(name_case.name)); });
    const std::vector<RemoteEntry> listed = session().listdir(work());
    for (const NameCase& name_case : names) {
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const RemoteEntry& e) { return e.name == name_case.name; });
        if (entry == listed.end()) {
            ADD_FAILURE() << name_case.label << ": not listed";
            continue;
        }
        EXPECT_TRUE(entry->is_dir) << name_case.label;
    }
    for (const NameCase& name_case : names) {
        attempt(name_case.label, [&] {
            const std::string folder = at(name_case.name);
            // The same name is used for the folder and for the file in it, so one path carries the
            // awkward part both in the middle and at the end.
            const std::string inside = RemoteSession::join(folder, name_case.name);
            put(inside, name_case.label);
            EXPECT_EQ(names_in(folder), Names{name_case.name}) << name_case.label;
            // The current folder must come back with its name intact, quotes and trailing blank
            // included; only slashes are stripped before comparing.
            EXPECT_EQ(without_trailing_slash(session().cwd), folder) << name_case.label;
            EXPECT_EQ(get(inside), name_case.label);
        });
    }
}

// Control characters never reach the wire: every operation refuses such a path before sending
// anything, the session stays in step, and an embedded command does nothing.
TEST_P(Session, ControlCharacters) {
    // "victim" is the file the embedded command names, and "ok" a valid source for the rename
    // whose target is bad.
    put(at("victim"), "still here");
    put(at("ok"), "ok");
    // The NUL is built with a count because a "\0" literal would be read as an empty C string,
    // leaving no control character in the path.
    const std::vector<std::pair<const char*, std::string>> controls = {
        {"cr", "\r"}, {"lf", "\n"}, {"crlf", "\r\n"}, {"nul", std::string(1, '\0')}};
    for (const auto& [label, control] : controls) {
        SCOPED_TRACE(label);
        if (skip_known(label)) continue;
        // For "crlf" this gives "a", a line break, then "DELE" and the victim's path: sent raw
        // over a line-based protocol such as FTP, it would end one command and start a delete.
        const std::string bad = at("a" + control + "DELE " + at("victim"));
        // Each rename pairs the bad path with a harmless one, so both arguments are checked
        // separately. The lambdas hold `bad` by reference and therefore must run within this
        // iteration.
        const std::vector<std::pair<const char*, std::function<void(RemoteSession&)>>> operations = {
            {"mkdir", [&](RemoteSession& s) { s.mkdir(bad); }},
            {"rmdir", [&](RemoteSession& s) { s.rmdir(bad); }},
            {"delete_file", [&](RemoteSession& s) { s.delete_file(bad); }},
            {"rename_from", [&](RemoteSession& s) { s.rename(bad, at("x")); }},
            {"rename_to", [&](RemoteSession& s) { s.rename(at("ok"), bad); }},
            {"chmod", [&](RemoteSession& s) { s.chmod(bad, 0644); }},
            {"size", [&](RemoteSession& s) { (void)s.size(bad); }},
            {"mtime", [&](RemoteSession& s) { (void)s.mtime(bad); }},
            {"set_mtime", [&](RemoteSession& s) { (void)s.set_mtime(bad, 1500000000.0); }},
            {"listdir", [&](RemoteSession& s) { (void)s.listdir(bad); }},
            {"open_read", [&](RemoteSession& s) { (void)s.open_read(bad); }},
            {"open_write", [&](RemoteSession& s) { (void)s.open_write(bad); }},
        };
        for (const auto& [operation, run] : operations) {
            try {
                run(session());
                ADD_FAILURE() << operation << " accepted a path holding " << label;
            } catch (const SecurityError& error) {
                // With position 0, rfind can match only at the start, so the message's opening is
                // fixed and the rest stays free.
                EXPECT_EQ(std::string(error.what()).rfind("Caractère de contrôle interdit (CR/LF/NUL) détecté dans", 0), 0u)
                    << operation << ": " << error.what();
            } catch (const std::exception& error) {
                ADD_FAILURE() << operation << " raised something else than SecurityError: " << error.what();
            }
            // A refusal is local and must not mark the connection as broken, as the following
            // operations go on using the session.
            EXPECT_FALSE(session().broken) << operation;
        }
    }
    EXPECT_NO_THROW(session().noop());
    // Exactly the two initial files remain: nothing was created, "ok" kept its name and the victim
    // was not deleted.
    EXPECT_EQ(names_in(work()), (Names{"ok", "victim"}));
    EXPECT_EQ(get(at("victim")), "still here");
}

TEST_P(Session, Rename) {
    RemoteSession& main = session();
    put(at("a.txt"), "AAA");
    main.rename(at("a.txt"), at("b.txt"));
    EXPECT_EQ(names_in(work()), Names{"b.txt"});
    EXPECT_EQ(get(at("b.txt")), "AAA");

    if (caps().directories) {
        main.mkdir(at("sub"));
        main.rename(at("b.txt"), at("sub/c.txt"));
        EXPECT_EQ(names_in(at("sub")), Names{"c.txt"});
        EXPECT_EQ(get(at("sub/c.txt")), "AAA");
        // Moved back so that "b.txt" is at the top level for the overwrite check below, with or
        // without folder support, and so that "sub" is empty again.
        main.rename(at("sub/c.txt"), at("b.txt"));

        // A folder moves with what it holds.
        put(at("sub/inner.txt"), "inner");
        main.rename(at("sub"), at("moved"));
        EXPECT_EQ(names_in(work()), (Names{"b.txt", "moved"}));
        EXPECT_EQ(names_in(at("moved")), Names{"inner.txt"});
        EXPECT_EQ(get(at("moved/inner.txt")), "inner");
    }

    // Renaming what does not exist is a failure, never a silent success.
    EXPECT_ANY_THROW(session().rename(at("missing.txt"), at("other.txt")));
    // No size means no such file, so the failed rename left nothing under the target name.
    EXPECT_FALSE(session().size(at("other.txt")));

    if (caps().rename_over_existing) {
        put(at("new.txt"), "NEW");
        session().rename(at("new.txt"), at("b.txt"));
        EXPECT_EQ(get(at("b.txt")), "NEW");
        // The source must be gone as well; a copy over the target would pass the content check
        // alone.
        EXPECT_FALSE(session().size(at("new.txt")));
    }
}

TEST_P(Session, Chmod) {
    ZUVEX_REQUIRE_CAPABILITY(chmod);
    const std::string path = at("mode.txt");
    put(path, "mode");
    // One type character and nine permission characters; s, S, t and T cover the setuid, setgid
    // and sticky bits.
    static const std::regex unix_mode("[-dl][-rwxsStT]{9}");
    // Each octal digit gives three letters: 0640 is 110 100 000 in binary, hence "rw-", "r--" and
    // "---". The three modes differ, so a chmod without effect cannot match them all.
    for (const auto& [mode, text] : {std::pair{0640, "rw-r-----"}, std::pair{0600, "rw-------"}, std::pair{0644, "rw-r--r--"}}) {
        session().chmod(path, mode);
        const auto entry = entry_in(work(), "mode.txt");
        ASSERT_TRUE(entry);
        // Listings that do not write permissions in the Unix form are not compared; for them the
        // test shows only that chmod raised nothing and the file is still listed.
        if (std::regex_match(entry->perms, unix_mode)) {
            // The type character is dropped first: "-rw-r-----" compares as "rw-r-----".
            EXPECT_EQ(entry->perms.substr(1), text);
        }
    }
}

}  // namespace zuvex::conformance
