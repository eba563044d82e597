// The Debian package built from this build tree: its files, its metadata, the unit and the
// maintainer script inside it, and lintian's verdict. Nothing here needs the network.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdlib>

#include "OpsSupport.h"
#include "support/TempDir.h"

using opstest::RunProgram;

namespace {

// The first tool of the package's checks this machine lacks, or empty. make package-test
// installs them; make test alone does not, and skips these checks where one is missing.
QString MissingPackageTool() {
    for (const char* tool :
         {"dpkg-shlibdeps", "dpkg-buildflags", "file", "lintian", "systemd-analyze"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) return tool;
    return {};
}

// PV_PACKAGE_TOOLS=required (make package-test) turns a missing tool into a failure.
bool PackageToolsRequired() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread of the test starts
    const char* v = std::getenv("PV_PACKAGE_TOOLS");
    return v && QString(v) == "required";
}

#define PV_NEEDS_PACKAGE_TOOLS()                                                                \
    do {                                                                                        \
        const QString missing = MissingPackageTool();                                           \
        if (missing.isEmpty()) break;                                                           \
        if (PackageToolsRequired()) FAIL() << missing.toStdString() << " is missing";           \
        GTEST_SKIP() << missing.toStdString() << " is missing (make package-test installs it)"; \
    } while (false)

TEST(Package, TheDebHoldsTheServiceAndPassesLintian) {
    if (QString(PV_SANITIZED).size() != 0)
        GTEST_SKIP() << "the package is built from the default build, not a sanitizer build";
    PV_NEEDS_PACKAGE_TOOLS();
    pvtest::TempDir out;
    auto built =
        RunProgram("cpack", {"-G", "DEB", "--config", QString(PV_BUILD_DIR) + "/CPackConfig.cmake",
                             "-B", out.Path(), "-D", "CPACK_OUTPUT_FILE_PREFIX=" + out.Path()});
    ASSERT_EQ(built.status, 0) << built.out.toStdString() << built.err.toStdString();
    QStringList debs = QDir(out.Path()).entryList({"*.deb"}, QDir::Files);
    ASSERT_EQ(debs.size(), 1);
    const QString deb = out.File(debs[0]);

    auto field = [&](const char* name) {
        return RunProgram("dpkg-deb", {"-f", deb, name}).out.trimmed();
    };
    EXPECT_EQ(field("Package"), "planvora-server");
    EXPECT_FALSE(field("Version").isEmpty());
    EXPECT_TRUE(field("Depends").contains("adduser"));
    EXPECT_TRUE(field("Depends").contains("libsystemd0"));
    EXPECT_TRUE(field("Depends").contains("libical3"));

    auto contents = RunProgram("dpkg-deb", {"-c", deb});
    for (const char* path :
         {"./usr/bin/planvora-server", "./usr/bin/planvora-db",
          "./usr/lib/systemd/system/planvora-server.service",
          "./usr/share/doc/planvora-server/README.md", "./usr/share/doc/planvora-server/copyright",
          "./usr/share/man/man1/planvora-db.1.gz"})
        EXPECT_TRUE(contents.out.contains(QString(path) + "\n")) << path;

    auto unit = RunProgram("sh", {"-c", "dpkg-deb --fsys-tarfile '" + deb +
                                            "' | tar -xO ./usr/lib/systemd/system/"
                                            "planvora-server.service"});
    for (const char* line :
         {"Type=notify", "User=planvora", "StateDirectory=planvora",
          "ExecStart=/usr/bin/planvora-server --data-dir /var/lib/planvora", "ProtectSystem=strict",
          "NoNewPrivileges=yes", "PrivateTmp=yes", "Restart=on-failure", "LimitNOFILE=65536"})
        EXPECT_TRUE(unit.out.contains(QString(line) + "\n")) << line;

    // The unit's sandbox as systemd rates it (10 is fully exposed): 2.0 at most, read from the
    // file alone, so that it holds without a running service manager.
    {
        QFile unitFile(out.File("planvora-server.service"));
        ASSERT_TRUE(unitFile.open(QIODevice::WriteOnly));
        unitFile.write(unit.out.toUtf8());
        unitFile.close();
        auto exposure = RunProgram("systemd-analyze", {"security", "--offline=yes",
                                                       "--threshold=20", unitFile.fileName()});
        EXPECT_EQ(exposure.status, 0) << exposure.out.toStdString() << exposure.err.toStdString();
    }

    auto control = RunProgram("dpkg-deb", {"-e", deb, out.File("control")});
    ASSERT_EQ(control.status, 0);
    QFile postinst(out.File("control/postinst"));
    ASSERT_TRUE(postinst.open(QIODevice::ReadOnly));
    EXPECT_TRUE(postinst.readAll().contains("adduser --system --group"));
    EXPECT_TRUE(QFileInfo(out.File("control/postinst")).isExecutable());

    // The hardening tags are information alone (I:), shown only when asked for: none may come.
    auto lintian = RunProgram("lintian", {"--fail-on", "error", "--display-info", deb});
    EXPECT_EQ(lintian.status, 0) << lintian.out.toStdString() << lintian.err.toStdString();
    EXPECT_FALSE(lintian.out.contains("E: ")) << lintian.out.toStdString();
    EXPECT_FALSE(lintian.out.contains("hardening-")) << lintian.out.toStdString();
}

// Every compiler flag Debian's hardening adds (dpkg-buildflags with hardening=+all) is in every
// compile of this build, but those that choose optimisation, debug information and the paths in
// it, which the build type decides. The linker's (relro, now) show in lintian's verdict above.
TEST(Package, EveryCompileHasDebiansHardeningFlags) {
    if (QString(PV_SANITIZED).size() != 0)
        GTEST_SKIP() << "the sanitizer builds instrument the same calls their own way";
    PV_NEEDS_PACKAGE_TOOLS();
    QStringList wanted;
    for (const char* flags : {"CPPFLAGS", "CXXFLAGS"}) {
        auto got = RunProgram("dpkg-buildflags", {"--get", flags},
                              {"DEB_BUILD_MAINT_OPTIONS=hardening=+all"});
        ASSERT_EQ(got.status, 0) << got.err.toStdString();
        for (const QString& flag : got.out.split(' ', Qt::SkipEmptyParts))
            if (!flag.startsWith("-g") && !flag.startsWith("-O") &&
                !flag.startsWith("-ffile-prefix-map="))
                wanted << flag.trimmed();
    }
    ASSERT_TRUE(wanted.contains("-D_FORTIFY_SOURCE=2")) << wanted.join(' ').toStdString();
    QFile commands(QString(PV_BUILD_DIR) + "/compile_commands.json");
    ASSERT_TRUE(commands.open(QIODevice::ReadOnly));
    int compiles = 0;
    for (const QByteArray& line : commands.readAll().split('\n')) {
        if (!line.trimmed().startsWith("\"command\":")) continue;
        ++compiles;
        for (const QString& flag : wanted)
            EXPECT_TRUE(QString::fromUtf8(line).contains(" " + flag + " "))
                << flag.toStdString() << " missing from " << line.toStdString();
    }
    EXPECT_GT(compiles, 0);
}

// make install under a prefix of its own: the unit starts the executable that this install put
// there, whatever the package's prefix is.
TEST(Package, AnInstallUnderAPrefixNamesItsOwnExecutableInTheUnit) {
    pvtest::TempDir stage;
    // DESTDIR moves only where the files are written; the prefix stays /opt/pv-test. The files
    // therefore land in the stage directory under opt/pv-test, while the unit must name the path
    // without the stage directory.
    auto installed = RunProgram("cmake", {"--install", PV_BUILD_DIR, "--prefix", "/opt/pv-test"},
                                {"DESTDIR=" + stage.Path()});
    ASSERT_EQ(installed.status, 0) << installed.out.toStdString() << installed.err.toStdString();
    EXPECT_TRUE(QFileInfo(stage.File("opt/pv-test/bin/planvora-server")).isExecutable());
    QFile unit(stage.File("opt/pv-test/lib/systemd/system/planvora-server.service"));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    // The line ends on both sides make this a match of the whole line. The data directory does not
    // move with the prefix.
    EXPECT_TRUE(unit.readAll().contains(
        "\nExecStart=/opt/pv-test/bin/planvora-server --data-dir /var/lib/planvora\n"));
}

}  // namespace
