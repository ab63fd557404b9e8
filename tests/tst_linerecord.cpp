// The line's record: the spool, the recorder and the line's table, against a
// PostgreSQL server of the test's own.
#include "conninfo.h"
#include "linerecorder.h"
#include "linetestsupport.h"

#include <QtTest>

#include <memory>
#include <thread>

namespace {

struct Recorder
{
    std::atomic<int> away{0};
    std::atomic<int> back{0};
    QStringList refused;
    LineRecorder recorder;

    Recorder()
        : recorder(testLineTable(), [this](const LineRecorderEvent &e) {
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

    // The attempt ids in the table, each with its count.
    QStringList attemptsIn(const QString &database)
    {
        return m_server.query(database, "SELECT attempt_id, count(*) FROM lumora_attempts GROUP BY 1 ORDER BY 1");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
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

    // Refused before any row is taken: the table's shape, an address
    // libpq cannot parse, a spool that cannot be opened.
    void startRefused_data()
    {
        QTest::addColumn<QString>("change"); // of a table as this program makes it
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("spool");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("reason");

        const int table = int(LineRecorder::Start::TableRefused);
        QTest::newRow("column missing") << "DROP COLUMN verify" << "" << "" << table
                                        << "the table lumora_attempts has another shape: it has no column verify."
                                           " It cannot take these rows: give another database, or rename that table"
                                           " (ALTER TABLE lumora_attempts RENAME TO ...)";
        QTest::newRow("column of another type") << "ALTER COLUMN seconds TYPE real" << "" << "" << table
                                                << "another shape: its column seconds is real, not double precision.";
        QTest::newRow("no primary key") << "DROP CONSTRAINT lumora_attempts_pkey" << "" << "" << table
                                        << "another shape: attempt_id is not its primary key.";
        QTest::newRow("a column more") << "ADD COLUMN line_note text" << "" << "" << int(LineRecorder::Start::Ready)
                                       << "";
        QTest::newRow("unparsable address") << "" << "host=/tmp password=secret line" << ""
                                            << int(LineRecorder::Start::BadAddress)
                                            << "missing \"=\" after \"line\" in connection info string";
        QTest::newRow("spool in a file") << "" << "" << "file/spool.sqlite" << int(LineRecorder::Start::SpoolFailed)
                                         << "cannot make the directory";
        QTest::newRow("spool a directory") << "" << "" << "." << int(LineRecorder::Start::SpoolFailed)
                                           << "unable to open database file";
    }

    void startRefused()
    {
        QFETCH(QString, change);
        QFETCH(QString, address);
        QFETCH(QString, spool);
        QFETCH(int, start);
        QFETCH(QString, reason);
        const QString database = newDatabase();
        QString error;
        if (!change.isEmpty()) {
            Recorder maker;
            QCOMPARE(maker.recorder.start(m_server.address(database), spoolPath(), &error),
                     LineRecorder::Start::Ready);
            maker.recorder.stop();
            m_server.query(database, "ALTER TABLE lumora_attempts " + change, &error);
            QCOMPARE(error, QString());
        }
        QFile(m_dir.filePath("file")).open(QIODevice::WriteOnly);
        Recorder recorder;
        QCOMPARE(int(recorder.recorder.start(address.isEmpty() ? m_server.address(database) : address,
                                             spool.isEmpty() ? spoolPath() : m_dir.filePath(spool), &error)),
                 start);
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(!error.contains("secret"));
        QCOMPARE(recorder.away.load(), 0);
    }

    // Rows added while the server is away wait in the spool and reach the
    // table once it is back, each exactly once: from the recorder that
    // added them, from one that shares its spool, or from a later run.
    void deliveredOnce_data()
    {
        QTest::addColumn<int>("recorders");
        QTest::addColumn<bool>("laterRun");

        QTest::newRow("one recorder") << 1 << false;
        QTest::newRow("two sharing one spool") << 2 << false;
        QTest::newRow("a later run") << 1 << true;
    }

    void deliveredOnce()
    {
        QFETCH(int, recorders);
        QFETCH(bool, laterRun);
        const QString database = newDatabase();
        QString error;
        std::vector<std::unique_ptr<Recorder>> running;
        auto startRecorders = [&] {
            running.clear();
            for (int i = 0; i < recorders; ++i) {
                running.push_back(std::make_unique<Recorder>());
                if (running.back()->recorder.start(m_server.address(database), spoolPath(), &error)
                    != LineRecorder::Start::Ready)
                    return false;
            }
            return true;
        };
        QStringList added;
        auto add = [&](int rows) {
            for (int i = 0; i < rows; ++i) {
                const QJsonObject row = testLineRow(QStringLiteral("LX%1").arg(added.size()), i);
                if (!running[i % recorders]->recorder.add(row, &error))
                    return false;
                added << row["attempt_id"].toString() + "|1";
            }
            return true;
        };
        QVERIFY2(startRecorders() && add(4), qPrintable(error));
        for (auto &r : running)
            QCOMPARE(r->recorder.sync(10000), 0);

        QVERIFY2(m_server.stop(&error), qPrintable(error));
        auto startAtEnd = qScopeGuard([&] { m_server.start(&error); });
        QVERIFY2(add(6), qPrintable(error));
        for (auto &r : running)
            QCOMPARE(r->recorder.sync(10000), 6);
        if (laterRun)
            QVERIFY2(startRecorders(), qPrintable(error));
        for (auto &r : running)
            QCOMPARE(r->away.load(), 1);
        QVERIFY2(m_server.start(&error), qPrintable(error));
        for (auto &r : running) {
            QCOMPARE(r->recorder.sync(10000), 0);
            QCOMPARE(r->back.load(), 1);
            QCOMPARE(r->refused, QStringList());
        }
        added.sort();
        QCOMPARE(attemptsIn(database), added);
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
