#include "Errors/AppError.h"

AppError::AppError(QString sentence) : m_sentence(std::move(sentence)), m_utf8(m_sentence.toUtf8()) {}

QString sentenceOf(std::exception_ptr error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("An unknown error occurred.");
}
