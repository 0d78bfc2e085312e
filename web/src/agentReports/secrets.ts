// Secret-looking text in what an agent pasted back: replaced before anything is kept.

const PATTERNS: RegExp[] = [
  /-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(-----END [A-Z ]*PRIVATE KEY-----|$)/g,
  /\bsk-(?:ant-|proj-|or-)?[A-Za-z0-9_-]{16,}/g, // model providers' secret keys
  /\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}/g, // GitHub tokens
  /\bgithub_pat_[A-Za-z0-9_]{20,}/g,
  /\bxox[abposr]-[A-Za-z0-9-]{10,}/g, // Slack
  /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/g, // cloud access key ids
  /\bAIza[0-9A-Za-z_-]{35}\b/g, // Google API keys
  /\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,}/g, // payment service keys
  /\bBearer\s+[A-Za-z0-9._~+/=-]{8,}/gi,
  /\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/g, // JSON web tokens
];

const NAMED =
  /\b((?:[A-Za-z]+[_-])?(?:password|passwd|pwd|secret|token|api[ _-]?key|access[ _-]?key|private[ _-]?key|client[ _-]?secret))(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;]+)/gi;
const URL_CREDENTIALS = /\b([a-z][a-z0-9+.-]*:\/\/)([^\s:/@]+):([^\s@/]+)@/gi;
const LONG_RUN = /[A-Za-z0-9+=]{24,}/g;

function mixedNotHex(run: string): boolean {
  return /[a-z]/.test(run) && /[A-Z]/.test(run) && /[0-9]/.test(run) && !/^[0-9a-fA-F]+$/.test(run);
}

/** The text with secret-looking parts replaced by "[redacted]", and whether anything changed. */
export function stripSecrets(text: string): { text: string; changed: boolean } {
  let out = text;
  for (const p of PATTERNS) out = out.replace(p, "[redacted]");
  out = out.replace(
    URL_CREDENTIALS,
    (_m, scheme: string, user: string) => `${scheme}${user}:[redacted]@`,
  );
  out = out.replace(NAMED, (_m, name: string, sep: string) => `${name}${sep}[redacted]`);
  out = out.replace(LONG_RUN, (run) => (mixedNotHex(run) ? "[redacted]" : run));
  return { text: out, changed: out !== text };
}
