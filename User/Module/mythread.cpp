/*
 * Runs func_(arg_) on its own thread, which the destructor waits out.
 */
#include "mythread.h"

MyThread::MyThread(ThreadFunc func, void *arg, QObject *) : func_(func), arg_(arg)
{
    start(QThread::InheritPriority);
}

MyThread::~MyThread()
{
    stop_and_wait();
}

void MyThread::work()
{
    func_(arg_);
}
