// What the live-mode browser suites share: a small JSON:API stand-in for App
// Store Connect on 127.0.0.1 that takes any bearer token, and the API key a
// live engine is given to talk to it.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:http'

// `route(req, url, send)` answers every request that carries a token.
export function serveASC(route) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(body))
    }
    if (!/^Bearer \S+/.test(req.headers.authorization || '')) return send(401, { errors: [{ status: '401', code: 'NOT_AUTHORIZED', title: 'no token' }] })
    return route(req, url, send)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })))
}

// A fresh P-256 key from openssl, imported as the active account's API key.
export async function importLiveKey(engine) {
  const p8 = execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'], { encoding: 'utf8' })
  const r = await engine.api('POST', '/api/account/apikeys/import', { key_id: 'LIVEKEY123', issuer_id: '69a6de70-0000-47e3-e053-5b8c7c11a4d1', team_id: 'LIVETEAM01', team_name: 'Live Team', p8 })
  assert.equal(r.status, 200, JSON.stringify(r.body))
}

// A stand-in that fails on request: the reads whose path (with its query)
// matches one of `failing`'s patterns answer App Store Connect's 500, the
// others go to `route`; every other method is recorded in `writes`, with its
// JSON body, before `route` answers it.
export function failingASC(route) {
  const state = { failing: new Map(), failed: 0, writes: [] }
  return serveASC(async (req, url, send) => {
    const where = url.pathname + url.search
    if (req.method === 'GET') {
      for (const [, re] of state.failing)
        if (re.test(where)) {
          state.failed++
          return send(500, { errors: [{ status: '500', code: 'UNEXPECTED_ERROR', title: 'An unexpected error occurred.', detail: 'The service is down.' }] })
        }
      return route(req, url, send, null)
    }
    let text = ''
    for await (const chunk of req) text += chunk
    let body = null
    try {
      body = text ? JSON.parse(text) : null
    } catch {
      body = text
    }
    state.writes.push({ method: req.method, path: url.pathname, body })
    return route(req, url, send, body)
  }).then((s) => ({ ...s, state }))
}
