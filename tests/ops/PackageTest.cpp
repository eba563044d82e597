// The Debian package built from this build tree: its files, its metadata, the unit and the
// maintainer script inside it, and lintian's verdict. Nothing here needs the network.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "OpsSupport.h"
#include "support/TempDir.h"

using opstest::RunProgram;

namespace {

TEST(Package, TheDebHoldsTheServiceAndPassesLintian) {
    if (QString(PV_SANITIZED).size() != 0)
        GTEST_SKIP() << "the package is built from the default build, not a sanitizer build";
    pvtest::TempDir out;
    // Both the working directory and the output prefix point into the temporary directory, so the
    // search for *.deb below finds only the package of this run.
    auto built =
        RunProgram("cpack", {"-G", "DEB", "--config", QString(PV_BUILD_DIR) + "/CPackConfig.cmake",
                             "-B", out.Path(), "-D", "CPACK_OUTPUT_FILE_PREFIX=" + out.Path()});
    ASSERT_EQ(built.status, 0) << built.out.toStdString() << built.err.toStdString();
    QStringList debs = QDir(out.Path()).entryList({"*.deb"}, QDir::Files);
    // Has to stop the test when it fails, since debs[0] is used next.
    ASSERT_EQ(debs.size(), 1);
    const QString deb = out.File(debs[0]);

    // Reads one field of the package's control data. The exit status is not looked at; a failed
    // call gives an empty text, which the checks below do not accept.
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

    // Needs a shell for the pipe, since RunProgram passes its arguments on as they are. The file's
    // bytes go to standard output and nothing is installed.
    auto unit = RunProgram("sh", {"-c", "dpkg-deb --fsys-tarfile '" + deb +
                                            "' | tar -xO ./usr/lib/systemd/system/"
                                            "planvora-server.service"});
    for (const char* line :
         {"Type=notify", "User=planvora", "StateDirectory=planvora",
          "ExecStart=/usr/bin/planvora-server --data-dir /var/lib/planvora", "ProtectSystem=strict",
          "NoNewPrivileges=yes", "PrivateTmp=yes", "Restart=on-failure"})
        EXPECT_TRUE(unit.out.contains(QString(line) + "\n")) << line;

    // The unit's sandbox as systemd rates it (10 is fully exposed): 2.0 at most, read from the
    // file alone, so that it holds without a running service manager.
    if (!QFileInfo::exists("/usr/bin/systemd-analyze")) {
        // A failure and not a skip, so a machine without the tool cannot pass unnoticed; the
        // checks after this block still run.
        ADD_FAILURE() << "systemd-analyze is missing; it comes with Debian's systemd package";
    } else {
        QFile unitFile(out.File("planvora-server.service"));
        ASSERT_TRUE(unitFile.open(QIODevice::WriteOnly));
        unitFile.write(unit.out.toUtf8());
        // Closing writes out the buffered text before another process reads the file.
        unitFile.close();
        // The threshold is in tenths of the score, so 20 means 2.0; a higher exposure gives a
        // non-zero status.
        auto exposure = RunProgram("systemd-analyze", {"security", "--offline=yes",
                                                       "--threshold=20", unitFile.fileName()});
        EXPECT_EQ(exposure.status, 0) << exposure.out.toStdString() << exposure.err.toStdString();
    }

    auto control = RunProgram("dpkg-deb", {"-e", deb, out.File("control")});
    ASSERT_EQ(control.status, 0);
    QFile postinst(out.File("control/postinst"));
    ASSERT_TRUE(postinst.open(QIODevice::ReadOnly));
    EXPECT_TRUE(postinst.readAll().contains("adduser --system --group"));
    // dpkg runs the script directly, so its execute bit matters as much as its text.
    EXPECT_TRUE(QFileInfo(out.File("control/postinst")).isExecutable());

    auto lintian = RunProgram("lintian", {"--fail-on", "error", deb});
    EXPECT_EQ(lintian.status, 0) << lintian.out.toStdString() << lintian.err.toStdString();
    EXPECT_FALSE(lintian.out.contains("E: ")) << lintian.out.toStdString();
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
