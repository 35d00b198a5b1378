// The advanced settings text: empty counts as {}, anything else must parse
// as JSON; the parser's own message explains a failure.
export type Parsed = { ok: true; value: unknown } | { ok: false; error: string }

export function parseAdvanced(text: string): Parsed {
  const src = text.trim() === '' ? '{}' : text
  try {
    return { ok: true, value: JSON.parse(src) }
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) }
  }
}
