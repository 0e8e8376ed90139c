#pragma once
// Registry of the packet sessions. A client asks for a session on a port and names a FIFO;
// every report of that session (message, time-out, error) becomes one session report record
// (sessionreport.h) in that FIFO, so the client can poll at its own pace instead of handling
// signals (poll_session_reports in reportpoll.h).
//
// Sessions live in the thread of the client that called add_session; their reports are
// handled there by direct connection while the payload is still valid.

#include "sessionreport.h"

#include <QObject>
#include <QString>

#include <list>
#include <map>
#include <mutex>

struct BuffHandle;
class UartSession;

template <typename T> class Singleton;

class Communication : public QObject
{
    Q_OBJECT
  public:
    static Communication *get_instance();
    static void destroy_instance();

    // A session on DevCom whose reports go to the FIFO FifoName (created when missing).
    void *add_session(const QString &DevCom, const QString &FifoName, bool SwitchProcTag);
    void del_session(void *Session);
    void del_session(const QString &DevCom);

    // One MXP packet; the session's result, or -1 for a null session.
    static int write(char Cmd, const char *data, int len, void *Session, int timeout_ms);
    // Raw bytes; switches the session's receiver to pass blocks through unparsed.
    static int write(const char *data, int len, void *Session, int timeout_ms);

    // One report record of the session: its length, 0 when none came, -1 (unknown session,
    // record larger than buf_len).
    int read(char *buf, int buf_len, int wait_ms, void *Session);
    // One record from a handle pair the caller opened itself with open_fifo.
    int read_fifo(char *buf, int buf_len, int wait_ms, BuffHandle *handle);
    BuffHandle *open_fifo(const QString &name);
    int close_fifo(BuffHandle *handle);
    int delete_fifo(const QString &name);

    int set_baudrate(int rate, void *Session);
    void set_print(bool print, void *Session);

  signals:
    void signal_on_screen_print(QString text);
    // Kept with slot_add_session as the registry's published pair; nothing in the tool emits
    // it: every client calls add_session directly, in its own thread.
    void signal_add_session(QString DevCom, QString FifoName, bool SwitchProcTag, bool &OkFlag,
                            void *&pSession);

  public slots:
    void on_msg(char Cmd, char *pPayLoad, int Len, void *Session);
    void on_timeout(void *Session);
    void on_err(void *Session);

  private slots:
    void slot_add_session(QString DevCom, QString FifoName, bool SwitchProcTag, bool &OkFlag,
                          void *&pSession);

  private:
    friend class Singleton<Communication>;
    Communication();
    ~Communication() override;

    // The session if it is registered, else null; takes the registry mutex.
    UartSession *find_session(void *Session);
    // The same through the singleton, for the static writes.
    static UartSession *registered(void *Session);
    BuffHandle *fifo_of(void *Session);
    void post_report(void *Session, int32_t kind, char cmd, const char *payload, int len);

    // Guards sessions_ and fifo_map_, never held while a session runs. A std::mutex, which the
    // thread sanitizer sees (Qt's own QMutex is invisible to it).
    std::mutex mutex_;
    std::list<UartSession *> sessions_;
    std::map<UartSession *, BuffHandle *> fifo_map_;
};
