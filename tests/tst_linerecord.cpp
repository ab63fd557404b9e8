// The line's record: lumora-flash with --record-db, and the recorder under
// it, against a PostgreSQL server of the test's own.
#include "conninfo.h"
#include "flashprocess.h"
#include "linerecorder.h"
#include "linetestsupport.h"

#include <QtTest>

#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

struct Recorder
{
    std::atomic<int> away{0};
    std::atomic<int> back{0};
    QStringList refused;
    LineRecorder recorder;

    Recorder()
        : recorder(recordLineTable(), [this](const LineRecorderEvent &e) {
              switch (e.kind) {
              case LineRecorderEvent::ServerAway: ++away; break;
              case LineRecorderEvent::ServerBack: ++back; break;
              case LineRecorderEvent::RowRefused: refused << e.text; break;
              }
          })
    {
    }
};

} // namespace

class TestLineRecord : public QObject
{
    Q_OBJECT

private:
    TestPgServer m_server{TestPgServer::Fast};
    QTemporaryDir m_dir;
    int m_databases = 0;

    // A database of one test's own rows.
    QString newDatabase()
    {
        const QString name = QStringLiteral("line%1").arg(++m_databases);
        QString error;
        if (!m_server.createDatabase(name, &error))
            qFatal("%s", qPrintable(error));
        return name;
    }

    QString spoolPath() const { return m_dir.filePath(QString::number(m_databases) + ".sqlite"); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The attempt ids in the table, each with its count.
    QStringList attemptsIn(const QString &database)
    {
        return m_server.query(database, "SELECT attempt_id, count(*) FROM lumora_attempts GROUP BY 1 ORDER BY 1");
    }

    // The attempt ids of a flasher's results, as attemptsIn() gives them once each.
    static QStringList attemptsOf(const FlashRun &run)
    {
        QStringList ids;
        for (const QJsonObject &result : run.eventsOf("result"))
            ids << result["attempt_id"].toString() + "|1";
        return ids;
    }

    // A flasher on emulated widgets whose default spool is the test's own.
    QProcessEnvironment environment(const QStringList &settings = {}) const
    {
        return emulatedEnvironment(path("flash-%s.bin"), QStringList{"XDG_STATE_HOME=" + path("state")} + settings);
    }

    FlashRun flash(const QStringList &arguments, const QStringList &settings = {})
    {
        return FlashProcess(arguments, environment(settings)).finish();
    }

    QByteArray flashed(const QString &serial) const
    {
        QFile file(path("flash-" + serial + ".bin"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile image(path("three.bin"));
        QVERIFY(image.open(QIODevice::WriteOnly) && image.write(firmwareFile(3)) > 0);
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    void init()
    {
        for (const QString &dump : QDir(m_dir.path()).entryList({"flash-*.bin"}))
            QFile::remove(path(dump));
    }

    // Three flashers at once into one table, two of them sharing a spool:
    // every widget's row is there once; the history of a widget is newest
    // first, as text and as JSON.
    void flashersAtOnce()
    {
        const QString database = newDatabase(), address = m_server.address(database);
        std::vector<std::unique_ptr<FlashProcess>> flashers;
        for (const QString line : {"A", "B", "C"}) {
            QStringList arguments{"--all", "--yes", "--json", "--station-name", "line " + line, "--record-db", address};
            if (line != "C")
                arguments << "--spool" << path("shared.sqlite");
            flashers.push_back(std::make_unique<FlashProcess>(
                arguments << path("three.bin"),
                environment({"LUMORA_EMULATOR=4", QString("LUMORA_EMULATOR_SERIALS=%1-1,%1-2,%1-3,%1-4").arg(line)})));
        }
        QStringList attempts;
        for (auto &flasher : flashers) {
            const FlashRun run = flasher->finish();
            QVERIFY2(run.exitCode == 0 && run.events.last()["records_pending"] == QJsonValue(0), run.err.constData());
            attempts += attemptsOf(run);
        }
        QCOMPARE(attempts.size(), 12);
        attempts.sort();
        QCOMPARE(attemptsIn(database), attempts);
        QCOMPARE(flashed("C-4"), firmwareFile(3).mid(255));

        const FlashRun again = flash({"--yes", "--json", "--station-name", "line D", "--record-db", address,
                                      path("three.bin")},
                                     {"LUMORA_EMULATOR_SERIALS=B-2"});
        QCOMPARE(again.exitCode, 0);
        const FlashRun history = flash({"--history", "B-2", "--json", "--record-db", address});
        QCOMPARE(history.exitCode, 0);
        const QList<QJsonObject> rows = history.eventsOf("attempt");
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]["attempt_id"], again.eventsOf("result").value(0)["attempt_id"]);
        QCOMPARE(rows[1]["station"].toString(), QString("line B"));
        QCOMPARE(history.events.last()["event"].toString(), QString("end"));
        const FlashRun text = flash({"--history", "B-2", "--record-db", address});
        QCOMPARE(text.exitCode, 0);
        const QRegularExpression time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
        QCOMPARE(QString::fromUtf8(text.out).replace(time, "TIME"),
                 QString("time (UTC)            station       serial            firmware        outcome            "
                         "verify\n"
                         "TIME  line D        B-2               1.44 -> 1.7     done               verified\n"
                         "TIME  line B        B-2               1.44 -> 1.7     done               verified\n"));
        const FlashRun all = flash({"--history", "--json", "--record-db", address});
        QStringList listed;
        for (const QJsonObject &row : all.eventsOf("attempt"))
            listed << row["attempt_id"].toString() + "|1";
        listed.sort();
        QCOMPARE(listed, attemptsIn(database));
    }

    // The server stopped in the middle of a station run: the widgets go on,
    // the outage is told once, and every row reaches the table once, by the
    // station itself when the server is back in time, else by --sync.
    void stationOutage_data()
    {
        QTest::addColumn<bool>("backDuringTheRun");
        QTest::newRow("delivered by the station") << true;
        QTest::newRow("delivered by --sync") << false;
    }

    void stationOutage()
    {
        QFETCH(bool, backDuringTheRun);
        const QString database = newDatabase(), address = m_server.address(database);
        const QStringList line{"--record-db", address, "--spool", spoolPath()};
        FlashProcess station(QStringList{"--station", "--yes", "--json", path("three.bin")} + line,
                             environment({"LUMORA_EMULATOR=0", "LUMORA_EMULATOR_PLUG=100:+S1,4000:+S2,4500:+S3"}));
        const QByteArray result = "\"event\":\"result\"";
        QVERIFY(station.waitFor(result));
        QTRY_COMPARE(attemptsIn(database).size(), 1);
        QString error;
        QVERIFY2(m_server.stop(&error), qPrintable(error));
        auto startAtEnd = qScopeGuard([&] { m_server.start(&error); });
        QVERIFY(station.waitFor(result, 3));
        if (backDuringTheRun) {
            QVERIFY2(m_server.start(&error), qPrintable(error));
            QVERIFY(station.waitFor("\"state\":\"back\""));
        }
        station.interrupt();
        const FlashRun run = station.finish();
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.eventsOf("record_db").value(0)["state"].toString(), QString("away"));
        QCOMPARE(run.eventsOf("record_db").size(), backDuringTheRun ? 2 : 1);
        QCOMPARE(run.err.count("takes no rows"), 1);
        QCOMPARE(run.events.last()["records_pending"], QJsonValue(backDuringTheRun ? 0 : 2));
        if (!backDuringTheRun) {
            QVERIFY2(run.err.contains("2 record rows wait in the spool " + spoolPath().toUtf8()), run.err.constData());
            const FlashRun away = flash(QStringList{"--sync", "--json"} + line);
            QCOMPARE(away.exitCode, 10);
            QCOMPARE(away.events.last()["records_pending"], QJsonValue(2));
            QVERIFY2(away.err.contains("2 record rows wait in the spool"), away.err.constData());
            QVERIFY2(m_server.start(&error), qPrintable(error));
            const FlashRun synced = flash(QStringList{"--sync", "--json"} + line);
            QCOMPARE(synced.exitCode, 0);
            QCOMPARE(synced.events.last()["records_pending"], QJsonValue(0));
            // Delivered, to that database: no other address is told it has them.
            const FlashRun elsewhere =
                flash({"--sync", "--record-db", "host=/nonexistent dbname=other", "--spool", spoolPath()});
            QCOMPARE(elsewhere.exitCode, 0);
            QVERIFY2(elsewhere.err.contains("no record row waits in the spool " + spoolPath().toUtf8()
                                            + "; the line's database host=/nonexistent dbname=other was not reached"),
                     elsewhere.err.constData());
        }
        QStringList attempts = attemptsOf(run);
        QCOMPARE(attempts.size(), 3);
        attempts.sort();
        QCOMPARE(attemptsIn(database), attempts);
    }

    // What keeps the rows from the line's table is found before any widget
    // is touched: a table of another shape, an address libpq cannot parse,
    // a spool that cannot be written.
    void refusedBeforeAnyWidget_data()
    {
        QTest::addColumn<QString>("change"); // of a table as the flasher makes it
        QTest::addColumn<QString>("address"); // empty: the test's database
        QTest::addColumn<QString>("spool");   // empty: the test's
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("err");

        const QString shape = "the line's database %1 cannot take the rows: the table lumora_attempts has another"
                              " shape: %2. It cannot take these rows: give another database, or rename that table"
                              " (ALTER TABLE lumora_attempts RENAME TO ...); nothing was flashed";
        QTest::newRow("a column missing") << "DROP COLUMN verify" << "" << "" << 10
                                          << shape.arg("%1", "it has no column verify");
        QTest::newRow("a column of another type")
            << "ALTER COLUMN seconds TYPE real" << "" << "" << 10
            << shape.arg("%1", "its column seconds is real, not double precision");
        QTest::newRow("no primary key") << "DROP CONSTRAINT lumora_attempts_pkey" << "" << "" << 10
                                        << shape.arg("%1", "attempt_id is not its primary key");
        QTest::newRow("a column more is no other shape") << "ADD COLUMN line_note text" << "" << "" << 0 << "";
        QTest::newRow("an address libpq cannot parse")
            << "" << "host=/nowhere password=s3cret line" << "" << 2
            << "--record-db host=/nowhere password=*** line: missing \"=\" after \"line\" in connection info string";
        QTest::newRow("a read-only spool") << "" << "" << "read-only.sqlite" << 10
                                           << "cannot write the spool " + path("read-only.sqlite") + ": ";
        QTest::newRow("a spool below a file") << "" << "" << "three.bin/spool.sqlite" << 10
                                              << "cannot write the spool " + path("three.bin/spool.sqlite")
                                                     + ": cannot make the directory " + path("three.bin");
    }

    void refusedBeforeAnyWidget()
    {
        QFETCH(QString, change);
        QFETCH(QString, address);
        QFETCH(QString, spool);
        QFETCH(int, exitCode);
        QFETCH(QString, err);
        const QString database = newDatabase();
        const QString spoolFile = spool.isEmpty() ? spoolPath() : path(spool);
        const QStringList line{"--record-db", address.isEmpty() ? m_server.address(database) : address, "--spool",
                               spoolFile};
        QString error;
        if (!change.isEmpty()) {
            QCOMPARE(flash(QStringList{"--sync"} + line).exitCode, 0);
            m_server.query(database, "ALTER TABLE lumora_attempts " + change, &error);
            QCOMPARE(error, QString());
        }
        // Root writes whatever its mode bits say: the file is made immutable.
        const bool readOnly = spool == "read-only.sqlite";
        const QStringList immutable{geteuid() == 0 ? "chattr" : "chmod", geteuid() == 0 ? "+i" : "0444", spoolFile};
        if (readOnly) {
            QCOMPARE(flash(QStringList{"--sync"} + line).exitCode, 0);
            QCOMPARE(QProcess::execute(immutable[0], immutable.mid(1)), 0);
        }
        auto writableAtEnd = qScopeGuard([&] {
            if (readOnly)
                QProcess::execute(immutable[0], {geteuid() == 0 ? "-i" : "0644", spoolFile});
        });
        const FlashRun run = flash(QStringList{"--yes", "--json", path("three.bin")} + line);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(err.replace("%1", m_server.address(database)).toUtf8()), run.err.constData());
        QVERIFY(!run.out.contains("s3cret") && !run.err.contains("s3cret"));
        QCOMPARE(run.eventsOf("start").size(), exitCode == 0 ? 1 : 0);
        QCOMPARE(flashed("EM000001").size(), exitCode == 0 ? 3 * 256 : 0);
        if (exitCode != 2)
            QCOMPARE(run.events.last()["exit"].toInt(), exitCode);
        if (exitCode == 0)
            QCOMPARE(attemptsIn(database), attemptsOf(run));
    }

    // Wherever the address is shown, its password is ***: in the outage's
    // line and event, and in the command that delivers the rows later.
    void passwordHidden_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        const QString nowhere = path("nowhere");
        QTest::newRow("URI") << "postgresql://line:s3cret@/line?host=" + nowhere
                             << "postgresql://line:***@/line?host=" + nowhere;
        QTest::newRow("URI parameter") << "postgresql:///line?host=" + nowhere + "&password=s3cret"
                                       << "postgresql:///line?host=" + nowhere + "&password=***";
        QTest::newRow("keywords") << "host=" + nowhere + " user=line password='s3cret ' dbname=line"
                                  << "host=" + nowhere + " user=line password=*** dbname=line";
    }

    void passwordHidden()
    {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        const FlashRun run = flash({"--yes", "--json", "--record-db", address, "--spool",
                                    path(QTest::currentDataTag()), path("three.bin")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.eventsOf("record_db").size(), 1);
        QCOMPARE(run.eventsOf("record_db")[0]["address"].toString(), shown);
        QCOMPARE(run.events.last()["records_pending"], QJsonValue(1));
        QVERIFY2(run.err.contains("lumora-flash --record-db '" + shown.toUtf8() + "' --spool"), run.err.constData());
        QVERIFY(!run.out.contains("s3cret") && !run.err.contains("s3cret"));
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("problem"); // libpq's reason; empty when it takes the address

        QTest::newRow("URI") << "postgresql://line:secret@db.example/line"
                             << "postgresql://line:***@db.example/line" << "";
        QTest::newRow("URI, no password") << "postgres://line@db.example:5433/line?sslmode=require"
                                          << "postgres://line@db.example:5433/line?sslmode=require" << "";
        QTest::newRow("URI, password parameter") << "postgresql://db.example/line?user=line&password=secret"
                                                 << "postgresql://db.example/line?user=line&password=***" << "";
        QTest::newRow("keywords") << "host=db.example password=secret dbname=line"
                                  << "host=db.example password=*** dbname=line" << "";
        QTest::newRow("keywords, quoted") << "host=db.example password = 'my secret\\'s' dbname=line"
                                          << "host=db.example password = *** dbname=line" << "";
        QTest::newRow("dbname holding a URI") << "dbname=postgresql://line:secret@db.example/line"
                                              << "dbname='postgresql://line:***@db.example/line'" << "";
        QTest::newRow("service") << "service=line" << "service=line" << "";
        QTest::newRow("password libpq cannot decode") << "postgresql://db.example/line?password=se%zzcret"
                                                      << "postgresql://db.example/line?password=***"
                                                      << "invalid percent-encoded token: \"***\"";
        QTest::newRow("a word without a value") << "host=db.example line" << "host=db.example line"
                                                << "missing \"=\" after \"line\" in connection info string";
        QTest::newRow("unterminated quote") << "host='db.example password=secret" << "host='db.example password=secret"
                                            << "unterminated quoted string in connection info string";
    }

    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        QFETCH(QString, problem);
        QCOMPARE(maskedAddress(address), shown);
        QCOMPARE(addressProblem(address), problem);
    }

    // Stations that start while another makes the table find it whole, never
    // half made. Here the table is dropped again and again, under the lock
    // its makers take, while flashers keep checking it and making it anew.
    void tableMadeWhileOthersLook()
    {
        constexpr int Lookers = 4, Rounds = 20;
        const QString database = newDatabase(), address = m_server.address(database);
        std::atomic<bool> done{false}, failed{false};
        std::atomic<int> checks{0};
        QStringList errors;
        std::mutex errorsLock;
        std::vector<std::thread> lookers;
        for (int i = 0; i < Lookers; ++i)
            lookers.emplace_back([&] {
                LineDatabase line;
                QString error;
                bool ready = line.connect(address, &error);
                for (; ready && !done; ++checks)
                    ready = line.prepareTable(recordLineTable(), &error) == LineDatabase::Readiness::Ready;
                if (!ready) {
                    std::lock_guard<std::mutex> lock(errorsLock);
                    errors << error;
                    failed = true;
                }
            });
        for (int round = 0; round < Rounds && !failed; ++round)
            m_server.query(database, "BEGIN; SELECT pg_advisory_xact_lock(hashtext('lumora_attempts'));"
                                     " DROP TABLE IF EXISTS lumora_attempts, lumora_schema; COMMIT");
        done = true;
        for (std::thread &thread : lookers)
            thread.join();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY(checks > Rounds);
        QCOMPARE(m_server.query(database, "SELECT count(*) FROM lumora_attempts"), QStringList{"0"});
    }

    // A row whose INSERT was cut off, by the end of the run or of its
    // connection, is not taken for sent: it is delivered later, once.
    void cutOff_data()
    {
        QTest::addColumn<bool>("recorderStopped");
        QTest::newRow("the recorder stopped") << true;
        QTest::newRow("the connection ended") << false;
    }

    void cutOff()
    {
        QFETCH(bool, recorderStopped);
        const QString database = newDatabase();
        auto recorder = std::make_unique<Recorder>();
        QString error;
        QCOMPARE(recorder->recorder.start(m_server.address(database), spoolPath(), &error), LineRecorder::Start::Ready);
        std::thread holder([&] {
            m_server.query(database, "BEGIN; LOCK TABLE lumora_attempts; SELECT pg_sleep(60)");
        });
        auto release = [&] {
            m_server.query(database,
                           "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'");
            if (holder.joinable())
                holder.join();
        };
        auto releaseAtEnd = qScopeGuard(release);
        const QString ours = "FROM pg_stat_activity WHERE application_name = 'lumora-flash'";
        QTRY_COMPARE(m_server.query(database, "SELECT count(*) FROM pg_locks WHERE granted"
                                              " AND relation = 'lumora_attempts'::regclass"),
                     QStringList{"1"});
        const QJsonObject row = testLineRow("LX1", 0);
        QVERIFY2(recorder->recorder.add(row, &error), qPrintable(error));
        QTRY_COMPARE(m_server.query(database, "SELECT wait_event_type " + ours), QStringList{"Lock"});
        if (recorderStopped)
            recorder->recorder.stop();
        else
            m_server.query(database, "SELECT pg_terminate_backend(pid) " + ours);
        QCOMPARE(recorder->recorder.sync(0), 1);
        release();
        if (recorderStopped) {
            recorder = std::make_unique<Recorder>();
            QCOMPARE(recorder->recorder.start(m_server.address(database), spoolPath(), &error),
                     LineRecorder::Start::Ready);
        }
        QCOMPARE(recorder->recorder.sync(10000), 0);
        QCOMPARE(attemptsIn(database), QStringList{row["attempt_id"].toString() + "|1"});
    }

    // A row sent again goes in as nothing new; a row whose values the server
    // refuses stays in the spool and holds back none of the others.
    void sentAgainOrRefused()
    {
        const QString database = newDatabase();
        Recorder recorder;
        QString error;
        QCOMPARE(recorder.recorder.start(m_server.address(database), spoolPath(), &error), LineRecorder::Start::Ready);
        const QJsonObject first = testLineRow("LX1", 0), last = testLineRow("LX1", 0);
        QJsonObject refused = testLineRow("LX1", 0);
        refused["attempt_id"] = "not-a-uuid";
        for (const QJsonObject &row : {first, first, refused, last})
            QVERIFY2(recorder.recorder.add(row, &error), qPrintable(error));
        QCOMPARE(recorder.recorder.sync(10000), 1);
        QStringList added{first["attempt_id"].toString() + "|1", last["attempt_id"].toString() + "|1"};
        added.sort();
        QCOMPARE(attemptsIn(database), added);
        QCOMPARE(recorder.refused.size(), 1);
        QVERIFY2(recorder.refused[0].contains("the row of attempt_id not-a-uuid: ERROR: invalid input syntax for type"
                                              " uuid"),
                 qPrintable(recorder.refused[0]));
        QCOMPARE(recorder.away.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLineRecord)
#include "tst_linerecord.moc"
