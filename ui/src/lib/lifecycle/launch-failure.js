// The launch failure record that the core attaches to the overlay status record after a failed launch.

import { isBoolean, isEnumText, isExactRecord, isExactRecordWithOptional, isSafeCount, isU32, isUuidText } from '../bridge/records.js';

export const LAUNCH_REASONS = Object.freeze([
  'buildUnavailable',
  'gamePathRequired',
  'startupUnavailable',
  'interrupted',
  'originalProcessExited',
  'originalCompletionUnknown',
]);
export const LAUNCH_STAGES = Object.freeze(['reservation', 'custody', 'childCreate', 'childResume', 'startup', 'publish', 'running', 'cleanup']);
export const LAUNCH_CAUSES = Object.freeze(['deadline', 'invalid', 'conflict', 'storage', 'repairRequired', 'unavailable', 'unknown']);
const ELAPSED_MAX_MS = 86_400_000;

function isDiagnostic(value) {
  return (
    isExactRecord(value, ['attemptId', 'stage', 'cause', 'elapsedMs']) &&
    isUuidText(value.attemptId) &&
    isEnumText(value.stage, LAUNCH_STAGES) &&
    isEnumText(value.cause, LAUNCH_CAUSES) &&
    isSafeCount(value.elapsedMs) &&
    value.elapsedMs <= ELAPSED_MAX_MS
  );
}

export function isLaunchFailure(value) {
  if (!isExactRecordWithOptional(value, ['reason', 'exitCode', 'originalDrained'], ['diagnostic'])) return false;
  if (!isEnumText(value.reason, LAUNCH_REASONS) || !isBoolean(value.originalDrained)) return false;
  if (value.exitCode !== null && !isU32(value.exitCode)) return false;
  return !Object.hasOwn(value, 'diagnostic') || isDiagnostic(value.diagnostic);
}
