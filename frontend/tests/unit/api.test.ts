import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError, NetworkError, apiFetch, downloadFile, uploadFile, withRefresh } from '@/lib/api'

function reply(status: number, body: string, headers: Record<string, string> = {}) {
  return new Response(body === '' ? null : body, { status, headers })
}

function mockFetch(...replies: (Response | Error)[]) {
  const calls: { url: string; init: RequestInit }[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      calls.push({ url, init })
      const r = replies.shift()
      if (!r) throw new Error('unexpected request')
      if (r instanceof Error) throw r
      return r
    }),
  )
  return calls
}

afterEach(() => {
  vi.unstubAllGlobals()
  localStorage.clear()
})

describe('apiFetch', () => {
  it.each([
    ['{"data":null}', null],
    ['{"data":{"a":1}}', { a: 1 }],
    ['{"ok":true}', { ok: true }],
    ['', null],
    ['[1,2]', [1, 2]],
  ])('a 200 reply %s yields %j', async (body, want) => {
    mockFetch(reply(200, body))
    expect(await apiFetch('/api/x')).toEqual(want)
  })

  it('gives the message first, then the error, then the status text', async () => {
    mockFetch(reply(409, '{"code":"CONFLICT","error":"x","message":"y"}'))
    const e = await apiFetch('/api/x').catch((e) => e)
    expect(e).toBeInstanceOf(ApiError)
    expect(e.message).toBe('y')
    expect(e.status).toBe(409)
    expect(e.payload.code).toBe('CONFLICT')

    mockFetch(reply(400, '{"error":"only error"}'))
    expect((await apiFetch('/api/x').catch((e) => e)).message).toBe('only error')
  })

  it('turns an HTML error page into the status text of the stored language', async () => {
    const html = '<html><body>Bad Gateway</body></html>'
    mockFetch(reply(502, html))
    let e = await apiFetch('/api/x').catch((e) => e)
    expect(e.message).toBe('请求失败（502）')
    expect(e.payload).toEqual({ raw: html })

    localStorage.setItem('bc-locale', 'en')
    mockFetch(reply(502, html))
    e = await apiFetch('/api/x').catch((e) => e)
    expect(e.message).toBe('Request failed (502)')

    mockFetch(reply(500, ''))
    e = await apiFetch('/api/x').catch((e) => e)
    expect(e.message).toBe('Request failed (500)')
    expect(e.payload).toBeNull()
  })

  it('sends a JSON content type only with a body, and nothing else of its own', async () => {
    const calls = mockFetch(reply(200, '{}'), reply(200, '{}'), reply(200, '{}'))
    await apiFetch('/api/a', { method: 'POST' })
    await apiFetch('/api/b', { method: 'POST', body: '{}' })
    await apiFetch('/api/c', { method: 'POST', body: '{}', headers: { 'Content-Type': 'text/plain', 'X-Test': '1' } })
    expect(calls[0].init.headers).toEqual({})
    expect(calls[0].init.method).toBe('POST')
    expect(calls[1].init.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(calls[2].init.headers).toEqual({ 'Content-Type': 'text/plain', 'X-Test': '1' })
  })

  it('turns a network failure into one that names the request and keeps the cause', async () => {
    mockFetch(new TypeError('Failed to fetch'))
    const e = await apiFetch('/api/x', { method: 'POST' }).catch((e) => e)
    expect(e).toBeInstanceOf(NetworkError)
    expect(e.request).toBe('POST /api/x')
    expect(e.cause).toBeInstanceOf(TypeError)
    expect(e.cause.message).toBe('Failed to fetch')
  })
})

describe('withRefresh', () => {
  it.each([
    ['/api/certs', false, '/api/certs'],
    ['/api/certs', true, '/api/certs?refresh=1'],
    ['/api/certs?type=X', true, '/api/certs?type=X&refresh=1'],
  ])('%s force=%s', (p, f, want) => {
    expect(withRefresh(p, f)).toBe(want)
  })
})

// A scripted XMLHttpRequest: each test says how the request ends.
class FakeXHR {
  static last: FakeXHR
  static script: (x: FakeXHR) => void = () => {}
  method = ''
  url = ''
  status = 0
  responseText = ''
  sent: FormData | null = null
  headers: Record<string, string> = {}
  upload: { onprogress: ((e: any) => void) | null } = { onprogress: null }
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  onabort: (() => void) | null = null
  ontimeout: (() => void) | null = null
  open(m: string, u: string) {
    this.method = m
    this.url = u
  }
  setRequestHeader(k: string, v: string) {
    this.headers[k] = v
  }
  send(body: FormData) {
    this.sent = body
    FakeXHR.last = this
    queueMicrotask(() => FakeXHR.script(this))
  }
}

describe('uploadFile', () => {
  it('sends the file first, then the fields in order, and reports whole percentages', async () => {
    vi.stubGlobal('XMLHttpRequest', FakeXHR)
    const seen: number[] = []
    FakeXHR.script = (x) => {
      x.upload.onprogress?.({ lengthComputable: false, loaded: 1, total: 0 })
      x.upload.onprogress?.({ lengthComputable: true, loaded: 1, total: 3 })
      x.upload.onprogress?.({ lengthComputable: true, loaded: 3, total: 3 })
      x.status = 200
      x.responseText = '{"data":{"id":"f1"}}'
      x.onload?.()
    }
    const file = new File(['abc'], 'a.ipa')
    const out = await uploadFile('/api/files', file, { b: '2', a: '1' }, (p) => seen.push(p))
    expect(out).toEqual({ id: 'f1' })
    expect(seen).toEqual([33, 100])
    const x = FakeXHR.last
    expect(x.method).toBe('POST')
    expect(x.headers).toEqual({})
    expect([...x.sent!.keys()]).toEqual(['file', 'b', 'a'])
  })

  it.each([
    [409, '{"code":"CONFLICT","message":"duplicate build"}', 'duplicate build'],
    [400, '{"error":"bad"}', 'bad'],
    [413, 'too large', '上传失败（413）'],
    [500, '', '上传失败（500）'],
  ])('status %s gives %s', async (status, body, want) => {
    vi.stubGlobal('XMLHttpRequest', FakeXHR)
    FakeXHR.script = (x) => {
      x.status = status
      x.responseText = body
      x.onload?.()
    }
    const e = await uploadFile('/api/files', new File(['x'], 'x')).catch((e) => e)
    expect(e).toBeInstanceOf(ApiError)
    expect(e.message).toBe(want)
    expect(e.status).toBe(status)
  })

  it('reports a network error as a plain error in the stored language', async () => {
    vi.stubGlobal('XMLHttpRequest', FakeXHR)
    FakeXHR.script = (x) => x.onerror?.()
    let e = await uploadFile('/api/files', new File(['x'], 'x')).catch((e) => e)
    expect(e).not.toBeInstanceOf(ApiError)
    expect(e.message).toBe('网络错误，上传失败')
    localStorage.setItem('bc-locale', 'en')
    e = await uploadFile('/api/files', new File(['x'], 'x')).catch((e) => e)
    expect(e.message).toBe('Network error, upload failed')
  })
})

describe('uploadFile that never completes', () => {
  // An upload the browser cancels or gives up on must still settle, or the
  // page that waits for it stays in its uploading state.
  it.each([
    ['onabort', '上传已取消'],
    ['ontimeout', '上传超时'],
  ] as const)('%s rejects with %s', async (handler, want) => {
    vi.stubGlobal('XMLHttpRequest', FakeXHR)
    FakeXHR.script = (x) => x[handler]?.()
    const e = await uploadFile('/api/files', new File(['x'], 'x')).catch((e) => e)
    expect(e).toBeInstanceOf(Error)
    expect(e.message).toBe(want)
  })
})

describe('downloadFile', () => {
  it('returns the P12 password header and saves nothing on failure', async () => {
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }))
    mockFetch(reply(200, 'bytes', { 'X-P12-Password': 's3cret' }))
    expect(await downloadFile('/api/certs/1/p12', 'c.p12')).toBe('s3cret')
    mockFetch(reply(200, 'bytes'))
    expect(await downloadFile('/api/files/1/download')).toBeNull()
    mockFetch(reply(404, '{"message":"not found"}'))
    await expect(downloadFile('/api/x')).rejects.toThrow('not found')
    mockFetch(reply(502, '<html>'))
    await expect(downloadFile('/api/x')).rejects.toThrow('下载失败（502）')
  })
})
