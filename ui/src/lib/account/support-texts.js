// How the support page reads what it shows: report messages, times and the texts of the workspace error codes.

import { isPlainObject } from '../bridge/records.js';
import { MESSAGE_LIMIT, SUBJECT_LIMIT, isLimitedText } from './workspace-records.js';

export const REPORT_PREFIX = 'Отчёт отправлен пользователем из Launcher.\n';
const CODE_PATTERN = /^ZEL-[A-Z]+-\d{3}$/;

/** The summary of a problem report sent from the launcher, or null for any other message. */
export function parseReportSummary(text) {
  if (typeof text !== 'string' || !text.startsWith(REPORT_PREFIX)) return null;
  let report;
  try {
    report = JSON.parse(text.slice(REPORT_PREFIX.length));
  } catch {
    return null;
  }
  if (!isPlainObject(report) || report.schemaVersion !== 2) return null;
  if (!isLimitedText(report.launcherVersion, 64) || typeof report.code !== 'string' || !CODE_PATTERN.test(report.code)) return null;
  return {
    launcherVersion: report.launcherVersion,
    code: report.code,
    overlayVersion: typeof report.overlayVersion === 'string' ? report.overlayVersion : '',
    description: isPlainObject(report.manual) && typeof report.manual.description === 'string' ? report.manual.description : '',
  };
}

/** The version line of a report summary, e.g. "Launcher 0.2.67 · Overlay 1.4.0 · ZEL-LAUNCH-004". */
export function reportLine(summary) {
  const overlay = summary.overlayVersion ? ` · Overlay ${summary.overlayVersion}` : '';
  return `Launcher ${summary.launcherVersion}${overlay} · ${summary.code}`;
}

export function formatTime(text, locale) {
  return new Intl.DateTimeFormat(locale === 'en' ? 'en-GB' : 'ru-RU', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(new Date(text));
}

export const ERROR_TEXTS = Object.freeze({
  authRequired: { en: 'Sign in again to open support.', ru: 'Войдите в аккаунт заново, чтобы открыть поддержку.' },
  stale: { en: 'Your account changed. Open support again.', ru: 'Аккаунт изменился. Откройте поддержку ещё раз.' },
  unavailable: {
    en: 'Could not connect to support. Check your connection and try again.',
    ru: 'Не удалось связаться с поддержкой. Проверьте интернет и повторите.',
  },
  invalidRequest: {
    en: 'Check the fields: subject up to 200 characters, message up to 4000.',
    ru: 'Проверьте поля: тема до 200 символов, сообщение до 4000.',
  },
  notFound: { en: 'This request is no longer available. Refresh the list.', ru: 'Это обращение больше недоступно. Обновите список.' },
  conflict: {
    en: 'The conversation changed. Refresh it, then send again. Your draft is saved.',
    ru: 'Переписка изменилась. Обновите её, затем отправьте сообщение ещё раз. Черновик сохранён.',
  },
  closed: {
    en: 'This request is already closed. Create another if you still need help.',
    ru: 'Обращение уже закрыто. Создайте новое, если вопрос остался.',
  },
  rateLimited: { en: 'Too many actions. Wait a moment and try again.', ru: 'Слишком много действий. Подождите немного и повторите.' },
  unknownOutcome: {
    en: 'Delivery could not be confirmed. Choose “Check delivery”; retrying will not create a duplicate.',
    ru: 'Не удалось подтвердить отправку. Нажмите «Проверить отправку»: повтор не создаст дубликат.',
  },
});

/** The text of a workspace error code; a missing or unknown code reads as "unavailable". */
export function errorTextOf(code, locale) {
  const pair = ERROR_TEXTS[code] ?? ERROR_TEXTS.unavailable;
  return locale === 'en' ? pair.en : pair.ru;
}

const SEND_REASONS = Object.freeze({
  both: { en: 'Enter a subject and a message to send the request.', ru: 'Введите тему и сообщение, чтобы отправить обращение.' },
  subject: { en: 'Enter a subject to send the request.', ru: 'Введите тему, чтобы отправить обращение.' },
  message: { en: 'Enter a message to send the request.', ru: 'Введите сообщение, чтобы отправить обращение.' },
  reply: { en: 'Enter a message to send it.', ru: 'Введите сообщение, чтобы отправить его.' },
  subjectTooLong: { en: `Shorten the subject to ${SUBJECT_LIMIT} characters.`, ru: `Сократите тему до ${SUBJECT_LIMIT} символов.` },
  messageTooLong: { en: `Shorten the message to ${MESSAGE_LIMIT} characters.`, ru: `Сократите сообщение до ${MESSAGE_LIMIT} символов.` },
});

/**
 * Why a new request (`subject` given) or a reply (`subject` null) cannot be sent yet, from the lengths of its
 * trimmed fields in characters; none when the fields allow it.
 */
export function sendBlockedReason({ subject = null, message }, locale) {
  const text = (pair) => (locale === 'en' ? pair.en : pair.ru);
  if (subject !== null && subject === 0 && message === 0) return text(SEND_REASONS.both);
  if (subject !== null && subject === 0) return text(SEND_REASONS.subject);
  if (message === 0) return text(subject === null ? SEND_REASONS.reply : SEND_REASONS.message);
  if (subject !== null && subject > SUBJECT_LIMIT) return text(SEND_REASONS.subjectTooLong);
  if (message > MESSAGE_LIMIT) return text(SEND_REASONS.messageTooLong);
  return undefined;
}
