// What the push page derives: short tokens, tag input, the send summary and
// the sample registration request an app under test can send.
import type { PushChannel, PushRecord } from '@/api/delivery'

type Translate = (key: string, named?: Record<string, unknown>) => string

export function shortToken(token: string | undefined | null): string {
  if (!token) return '—'
  if (token.length <= 12) return token
  return `${token.slice(0, 8)}…${token.slice(-4)}`
}

// Splits typed text at commas and white space and adds what is new.
export function addTags(current: readonly string[], typed: string): string[] {
  const out = [...current]
  for (const part of typed.split(/[\s,]+/)) {
    const tag = part.trim()
    if (tag && !out.includes(tag)) out.push(tag)
  }
  return out
}

export function sendSummary(t: Translate, reply: { sent?: number; mode?: string; records?: PushRecord[] | null } | null) {
  const records = Array.isArray(reply?.records) ? reply!.records! : []
  const ok = records.filter((r) => r.status === 'DELIVERED').length
  const fail = records.length - ok
  const mode = reply?.mode || ''
  if (fail > 0) {
    const firstError = records.find((r) => r.status !== 'DELIVERED' && r.error)?.error
    const text = t('push.sendSummary', { ok, fail, mode })
    return { kind: 'warning' as const, text: firstError ? `${text} · ${firstError}` : text }
  }
  return { kind: 'success' as const, text: `${t('push.delivered')} · ${reply?.sent ?? ok} (${mode})` }
}

export const SAMPLE_BUNDLE = 'com.example.app'

export function registerSample(origin: string, ch: PushChannel | null): string {
  const base = /^https?:\/\//i.test(origin) ? origin : 'http://127.0.0.1:8480'
  const body: Record<string, unknown> = {}
  if (ch?.bundle_id) body.bundle_id = ch.bundle_id
  else if (ch?.id) body.channel_id = ch.id
  else body.bundle_id = SAMPLE_BUNDLE
  body.token = '<64-hex-device-token>'
  body.env = ch?.env || 'production'
  body.tags = ['beta']
  return [
    `curl -X POST '${base}/api/push/register' \\`,
    `  -H 'Content-Type: application/json' \\`,
    `  -d '${JSON.stringify(body)}'`,
  ].join('\n')
}

// The new-channel body: a token channel on the account key sends none of
// the key fields.
export function channelBody(form: Record<string, any>): Record<string, unknown> {
  const body: Record<string, unknown> = { ...form }
  if (form.auth_mode === 'token' && form.use_account_key) {
    delete body.key_id
    delete body.team_id
    delete body.p8
  }
  return body
}
