#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// The base of every failure the user can see: it carries the sentence shown to them.
// Failures cross subsystem borders only as that sentence.
class AppError : public std::exception {
public:
    explicit AppError(QString sentence);

    QString errorDescription() const { return m_sentence; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_sentence;
    QByteArray m_utf8;
};

// Thrown by code that notices its task was cancelled; callers treat it as a quiet end.
class CancelledError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// The sentence of any exception: an AppError's own, otherwise what() of a std::exception.
QString sentenceOf(std::exception_ptr error);
