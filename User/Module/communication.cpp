/*
 * Registry that ties each serial session to the FIFO its client reads. add_session opens the port,
 * connects the session's signals and enters the pair; from then on messages, time-outs and errors
 * arrive in on_msg, on_timeout and on_err, and post_report turns them into one record each.
 * Clients hold a session as an opaque pointer, which is looked up by address before use. mutex_
 * guards the session list and the FIFO map and is held for lookups and changes, not during port or
 * FIFO calls.
 */
#include "communication.h"

#include "buffmanage.h"
#include "logline.h"
#include "singleton.h"
#include "uartsession.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{

constexpr int32_t kSessionBaudRate = 115200;

// Writes the low byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
// Shifting the unsigned copy also gives negative values a defined pattern, -1 being four FF bytes.
void put_le32(char *dst, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
} // namespace

Communication *Communication::get_instance()
{
    return Singleton<Communication>::get();
}

void Communication::destroy_instance()
{
    Singleton<Communication>::destroy(LOG_SITE());
}

Communication::Communication()
{
    connect(this, &Communication::signal_add_session, this, &Communication::slot_add_session);
}

Communication::~Communication()
{
    // Clients delete their sessions before the registry goes; whatever is left is theirs.
    disconnect(this, &Communication::signal_add_session, this, &Communication::slot_add_session);
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
    fifo_map_.clear();
}

void *Communication::add_session(const QString &DevCom, const QString &FifoName, bool SwitchProcTag)
{
    // Checked before the port is touched: the record's name field has a fixed size and needs room
    // for a closing zero, and a shortened name would no longer match the client's port.
    if (!report_port_name_fits(DevCom)) {
        LOG_PLAIN("%s: port name too long to report (%d bytes, at most %d): no session",
                  qUtf8Printable(DevCom), int(DevCom.toUtf8().size()), kReportPortNameBytes - 1);
        return nullptr;
    }
    auto *session = new UartSession(DevCom, SwitchProcTag, nullptr);
    const UartCfgInfo cfg{kSessionBaudRate,  UartPort::Data8,         UartPort::NoParity,
                          UartPort::OneStop, UartPort::NoFlowControl, UartPort::AllDirections};
    if (session->session_init(&cfg) != 0) {
        LOG_TRACE() << "Communication Session Init failed";
        LOG_TRACE() << "delete";
        delete session;
        return nullptr;
    }
    // Direct: the reports are handled in the session's thread while the payload is valid.
    connect(session, &UartSession::uartsession_signal_ask_timeout, this, &Communication::on_timeout,
            Qt::DirectConnection);
    connect(session, &UartSession::uartsession_signal_on_err, this, &Communication::on_err,
            Qt::DirectConnection);
    connect(session, &UartSession::uartsession_signal_on_msg, this, &Communication::on_msg,
            Qt::DirectConnection);
    BuffHandle *fifo = BuffManage::get_instance()->open(FifoName);
    if (!fifo) {
        // The port is already open at this point, so the session is shut down before it is
        // deleted.
        session->session_deinit();
        delete session;
        return nullptr;
    }
    // Reports that arrive before this entry exists find no FIFO and are dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    fifo_map_[session] = fifo;
    sessions_.push_back(session);
    return session;
}

// Takes a session out in steps: find it, cut its signals, drop its entries, close its FIFO pair,
// then free it. A null or unknown pointer is only compared, not dereferenced, and ends in a log
// line, or silently when no sessions exist.
void Communication::del_session(void *Session)
{
    UartSession *session = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sessions_.empty())
            return;
        auto it = std::find(sessions_.begin(), sessions_.end(), static_cast<UartSession *>(Session));
        if (it != sessions_.end())
            session = *it;
    }
    if (!session) {
        LOG_PLAIN("test deinit");
        return;
    }
    // The signals go first, so that the session starts no new reports while its entries and FIFO
    // pair are being removed.
    disconnect(session, &UartSession::uartsession_signal_ask_timeout, this, &Communication::on_timeout);
    disconnect(session, &UartSession::uartsession_signal_on_err, this, &Communication::on_err);
    disconnect(session, &UartSession::uartsession_signal_on_msg, this, &Communication::on_msg);
    BuffHandle *fifo = nullptr;
    int left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.remove(session);
        auto it = fifo_map_.find(session);
        if (it != fifo_map_.end()) {
            fifo = it->second;
            fifo_map_.erase(it);
        }
        left = static_cast<int>(sessions_.size());
    }
    // Called outside mutex_, because BuffManage has a lock of its own that a reader may hold for
    // its whole wait. A null fifo just returns -1.
    BuffManage::get_instance()->buff_close(fifo);
    LOG_TRACE() << "delete";
    if (session->session_is_busy()) {
        // Called from inside the session's own dispatch: it deletes itself after the block.
        session->session_delete_later();
        LOG_PLAIN("delete later");
    } else {
        delete session;
    }
    LOG_PLAIN("Session:%p deleted,%d", static_cast<void *>(session), left);
}

// Deletes one session per call, the oldest on that port, as sessions are appended to the list. The
// lock is released before the other form is called, since that form takes mutex_ itself.
void Communication::del_session(const QString &DevCom)
{
    UartSession *session = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sessions_.empty())
            return;
        auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&DevCom](UartSession *s) { return s->session_port_name() == DevCom; });
        if (it != sessions_.end())
            session = *it;
    }
    if (!session) {
        LOG_PLAIN("test deinit");
        return;
    }
    // The deletion's "delete" trace line names del_session, whichever form was called.
    del_session(static_cast<void *>(session));
}

UartSession *Communication::find_session(void *Session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(sessions_.begin(), sessions_.end(), static_cast<UartSession *>(Session));
    return it == sessions_.end() ? nullptr : *it;
}

// Asks the singleton for the current registry instead of using get_instance, so a write after the
// registry is gone yields null and the caller returns -1. The locks are taken in the order
// singleton mutex, then mutex_; taking them the other way round elsewhere could deadlock.
UartSession *Communication::registered(void *Session)
{
    if (!Session)
        return nullptr;
    std::lock_guard<std::mutex> lock(Singleton<Communication>::mutex());
    Communication *registry = Singleton<Communication>::current_locked();
    return registry ? registry->find_session(Session) : nullptr;
}

int Communication::write(char Cmd, const char *data, int len, void *Session, int timeout_ms)
{
    UartSession *session = registered(Session);
    if (!session) {
        LOG_TRACE() << "communication write bad param";
        return -1;
    }
    return session->session_write(Cmd, data, len, timeout_ms);
}

// Form without a command byte: the bytes go to the session's raw write.
int Communication::write(const char *data, int len, void *Session, int timeout_ms)
{
    UartSession *session = registered(Session);
    if (!session) {
        LOG_TRACE() << "communication write bad param";
        return -1;
    }
    return session->session_write_raw(data, len, timeout_ms);
}

BuffHandle *Communication::fifo_of(void *Session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fifo_map_.find(static_cast<UartSession *>(Session));
    return it == fifo_map_.end() ? nullptr : it->second;
}

int Communication::read(char *buf, int buf_len, int wait_ms, void *Session)
{
    BuffHandle *fifo = fifo_of(Session);
    if (!fifo)
        return -1;
    // mutex_ is free again by now, so a wait for a record does not block lookups in the registry.
    // BuffManage's own lock does stay held for up to wait_ms.
    return BuffManage::get_instance()->buff_read(fifo, buf, buf_len, wait_ms);
}

int Communication::read_fifo(char *buf, int buf_len, int wait_ms, BuffHandle *handle)
{
    return BuffManage::get_instance()->buff_read(handle, buf, buf_len, wait_ms);
}

BuffHandle *Communication::open_fifo(const QString &name)
{
    return BuffManage::get_instance()->open(name);
}

int Communication::close_fifo(BuffHandle *handle)
{
    return BuffManage::get_instance()->buff_close(handle);
}

int Communication::delete_fifo(const QString &name)
{
    return BuffManage::get_instance()->buff_delete_fifo(name);
}

// Returns 1 on success and 0 for both an unknown session and a refused rate, unlike the -1 of read
// and write.
int Communication::set_baudrate(int rate, void *Session)
{
    UartSession *session = find_session(Session);
    if (!session)
        return 0;
    return session->session_set_baudrate(rate) ? 1 : 0;
}

void Communication::set_print(bool print, void *Session)
{
    UartSession *session = find_session(Session);
    if (session)
        session->session_set_print(print);
}

// Builds one record, a fixed header followed by the payload, and appends it to the session's FIFO.
// The payload is copied, so the caller's buffer need only last for this call. A session without a
// FIFO entry gets no record.
void Communication::post_report(void *Session, int32_t kind, char cmd, const char *payload, int len)
{
    BuffHandle *fifo = fifo_of(Session);
    if (!fifo)
        return;
    // A null payload with a positive length is reported as empty, so nothing is copied from it.
    if (len < 0 || !payload)
        len = 0;
    // Zero filling ends the port name and clears the header bytes that are not written below. A
    // 5-byte payload makes a record of kReportHeaderBytes + 5.
    std::vector<char> record(static_cast<size_t>(kReportHeaderBytes) + static_cast<size_t>(len), 0);
    // Session can be dereferenced here because fifo_of has just found it in the map.
    const QByteArray port = static_cast<UartSession *>(Session)->session_port_name().toUtf8();
    std::memcpy(record.data(), port.constData(),
                static_cast<size_t>(std::min<int>(port.size(), kReportPortNameBytes - 1)));
    put_le32(record.data() + kReportKindOffset, kind);
    record[kReportCmdOffset] = cmd;
    put_le32(record.data() + kReportLenOffset, len);
    if (len > 0)
        std::memcpy(record.data() + kReportHeaderBytes, payload, static_cast<size_t>(len));
    // A record the FIFO cannot hold is dropped; the client sees a missing answer.
    BuffManage::get_instance()->buff_write(fifo, record.data(), static_cast<int>(record.size()));
}

void Communication::on_msg(char Cmd, char *pPayLoad, int Len, void *Session)
{
    UartSession *session = find_session(Session);
    if (!session)
        return;
    if (session->session_get_print())
        LOG_PLAIN("On Msg");
    post_report(Session, kReportMessage, Cmd, pPayLoad, Len);
}

// The record is a bare header with command 0 and length 0, so a reader tells it from an empty
// message by its kind.
void Communication::on_timeout(void *Session)
{
    LOG_PLAIN("On Timeout");
    post_report(Session, kReportTimeout, 0, nullptr, 0);
}

void Communication::on_err(void *Session)
{
    LOG_PLAIN("On Err");
    post_report(Session, kReportError, 0, nullptr, 0);
}

// Slot form of add_session that answers through references, so the emitter's variables must live
// until it has run. OkFlag turns true once the attempt is over, even a failed one; a null pSession
// is what marks failure.
void Communication::slot_add_session(QString DevCom, QString FifoName, bool SwitchProcTag, bool &OkFlag,
                                     void *&pSession)
{
    OkFlag = false;
    pSession = add_session(DevCom, FifoName, SwitchProcTag);
    OkFlag = true;
}
