// Messages on the gateways page: no leading "error:", a capital first letter, a final stop.
export function normalizeMessage(text: string | null | undefined): string {
  let t = (text ?? '').trim() || 'unknown error';
  t = t.replace(/^error:\s*/i, '');
  if (!t) t = 'unknown error';
  t = t.charAt(0).toUpperCase() + t.slice(1);
  if (!/[.!?]$/.test(t)) t += '.';
  return t;
}

const problemWords = ['BLOCKED', 'UNREACHABLE', 'MISSING', 'CONFLICT', 'FAIL', 'WARN'];

export function isProblemLine(line: string): boolean {
  return problemWords.some((w) => line.includes(w));
}
