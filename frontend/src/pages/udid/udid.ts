// A capture session as the page shows it: its effective state by the page's
// own clock, the countdown, and the link a phone opens.
import type { UdidSession } from '@/api/delivery'

export function expiresAt(s: UdidSession): number | null {
  if (!s.expires_at) return null
  const ms = Date.parse(s.expires_at)
  return Number.isNaN(ms) ? null : ms
}

// A waiting session whose time has passed reads as expired before the
// engine's list says so.
export function effectiveState(s: UdidSession, clock: number): string {
  const raw = s.state || 'WAITING'
  if (raw === 'WAITING') {
    const exp = expiresAt(s)
    if (exp !== null && clock >= exp) return 'EXPIRED'
  }
  return raw
}

export function countdown(s: UdidSession, clock: number): string | null {
  const exp = expiresAt(s)
  if (exp === null || effectiveState(s, clock) !== 'WAITING') return null
  const secs = Math.max(0, Math.ceil((exp - clock) / 1000))
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(secs / 60))}:${pad(secs % 60)}`
}

export interface StateView {
  variant: 'success' | 'warning' | 'secondary'
  key: string | null
  callback: string
}

export function stateView(state: string): StateView {
  switch (state) {
    case 'COMPLETED':
      return { variant: 'success', key: 'udid.completed', callback: '' }
    case 'WAITING':
      return { variant: 'warning', key: 'udid.waiting', callback: 'udid.waitingCallback' }
    case 'EXPIRED':
      return { variant: 'secondary', key: 'udid.expired', callback: 'udid.expiredCallback' }
    case 'CANCELLED':
      return { variant: 'secondary', key: 'udid.cancelled', callback: 'udid.cancelledCallback' }
    default:
      return { variant: 'secondary', key: null, callback: 'udid.cancelledCallback' }
  }
}

// The engine's link moved onto the chosen LAN host and the install port.
export function sessionLink(opts: {
  installUrl?: string
  sessionId: string
  host: string
  port: number
  firstAddress?: string
  pageHost: string
}): { link: string; host: string; port: number } {
  let { host, port } = opts
  if (opts.installUrl) {
    let u: URL
    try {
      u = new URL(opts.installUrl)
    } catch {
      return { link: opts.installUrl, host, port }
    }
    if (!host) host = u.hostname
    if (!port && u.port) port = Number(u.port)
    if (host) u.hostname = host
    if (port) u.port = String(port)
    return { link: u.toString(), host, port }
  }
  return { link: builtLink(host || opts.firstAddress || opts.pageHost, port, opts.sessionId), host, port }
}

export function builtLink(host: string, port: number, sessionId: string): string {
  return `http://${host}${port ? ':' + port : ''}/udid/${encodeURIComponent(sessionId)}`
}
