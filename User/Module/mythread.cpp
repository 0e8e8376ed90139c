#include "mythread.h"

MyThread::MyThread(ThreadFunc func, void *arg, QObject *) : func_(func), arg_(arg)
{
    start(QThread::InheritPriority);
}

MyThread::~MyThread()
{
    wait();
}

void MyThread::run()
{
    func_(arg_);
}
