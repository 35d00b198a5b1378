// The console's only way to the engine: JSON calls, uploads and downloads on
// the same origin, with one rule for the message of a failure.
import { isEnglish } from './storage'
import absent from './absent-routes.json'

export class ApiError extends Error {
  status: number
  payload: any
  // A read of a route the engine does not have: the page goes without it,
  // and nothing tells the user of an error.
  absent: boolean
  // The call that failed, as "GET /api/…", for the details of the error.
  request: string
  constructor(message: string, status: number, payload: any, absent = false, request = '') {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.payload = payload
    this.absent = absent
    this.request = request
  }
  // The engine's stable code of the failure (BAD_REQUEST, UPSTREAM_ERROR…).
  get code(): string {
    return typeof this.payload?.code === 'string' ? this.payload.code : ''
  }
  // The refusal's stable reason and the request member it is about, when
  // the engine knows it by name.
  get reason(): string {
    return typeof this.payload?.reason === 'string' ? this.payload.reason : ''
  }
  get field(): string {
    return typeof this.payload?.field === 'string' ? this.payload.field : ''
  }
}

// A call that got no reply at all: the engine is not running, or the
// connection broke while it ran. The browser's own text ("Failed to fetch")
// says nothing a person can act on, so the console words it (see errors.ts).
export class NetworkError extends Error {
  request: string
  constructor(request: string, cause?: unknown, message?: string) {
    super(message || (isEnglish() ? 'Cannot reach the engine' : '无法连接到引擎'))
    this.name = 'NetworkError'
    this.request = request
    if (cause !== undefined) (this as { cause?: unknown }).cause = cause
  }
}

// Told of every call that got no reply, so the console can find out whether
// the engine is gone (the app store does) without each page asking.
let unreachableHook: (() => void) | null = null
export function onUnreachable(hook: (() => void) | null): void {
  unreachableHook = hook
}

const ABSENT = new Set<string>(absent.routes)

// Whether the engine lacks the route of a request (the path without its
// query). A host that serves some of them before this list knows (a newer
// engine behind an older console, a test's stand-in) names them in the page
// global VELLUMAR_PRESENT_ROUTES.
export function isAbsentRoute(method: string, path: string): boolean {
  const key = `${method.toUpperCase()} ${path.split('?')[0]}`
  if (!ABSENT.has(key)) return false
  const present = (globalThis as { VELLUMAR_PRESENT_ROUTES?: unknown }).VELLUMAR_PRESENT_ROUTES
  return !(Array.isArray(present) && present.includes(key))
}

// The engine's router answers a path it has no route for with this text.
const NO_ROUTE = '404 page not found'
function noRouteText(): string {
  return isEnglish() ? 'The engine does not offer this yet (404)' : '引擎尚未提供此功能（404）'
}

export interface ApiOptions {
  method?: string
  body?: string
  headers?: Record<string, string>
}

// Empty text is null, JSON is parsed, anything else is kept under `raw`.
export function parseBody(text: string): any {
  if (text === '') return null
  try {
    return JSON.parse(text)
  } catch {
    return { raw: text }
  }
}

function statusText(kind: 'request' | 'upload' | 'download', status: number): string {
  if (isEnglish()) {
    const word = kind === 'request' ? 'Request' : kind === 'upload' ? 'Upload' : 'Download'
    return `${word} failed (${status})`
  }
  const word = kind === 'request' ? '请求' : kind === 'upload' ? '上传' : '下载'
  return `${word}失败（${status}）`
}

// The engine's `message`, else its `error`, else the status text.
export function errorMessage(body: any, kind: 'request' | 'upload' | 'download', status: number): string {
  if (body && typeof body === 'object') {
    if (typeof body.message === 'string' && body.message !== '') return body.message
    if (typeof body.error === 'string' && body.error !== '') return body.error
  }
  return statusText(kind, status)
}

function unwrap(body: any): any {
  if (body !== null && typeof body === 'object' && !Array.isArray(body) && 'data' in body) return body.data
  return body
}

export async function apiFetch<T = any>(path: string, options: ApiOptions = {}): Promise<T> {
  const headers: Record<string, string> = {}
  if (options.body !== undefined) headers['Content-Type'] = 'application/json'
  Object.assign(headers, options.headers || {})
  const method = options.method || 'GET'
  const request = `${method} ${path}`
  if (isAbsentRoute(method, path)) throw new ApiError(noRouteText(), 404, null, true, request)
  let res: Response
  let text: string
  try {
    res = await fetch(path, { method, body: options.body, headers })
    text = await res.text()
  } catch (e) {
    unreachableHook?.()
    throw new NetworkError(request, e)
  }
  const body = parseBody(text)
  if (res.status < 200 || res.status > 299) {
    if (res.status === 404 && body?.raw?.trim() === NO_ROUTE) throw new ApiError(noRouteText(), 404, body, method === 'GET', request)
    throw new ApiError(errorMessage(body, 'request', res.status), res.status, body, false, request)
  }
  return unwrap(body) as T
}

export function withRefresh(path: string, force = false): string {
  if (!force) return path
  return path + (path.includes('?') ? '&' : '?') + 'refresh=1'
}

export interface UploadOptions {
  // Aborting it cancels the upload; the promise then rejects with an
  // UploadCancelled error.
  signal?: AbortSignal
}

export class UploadCancelled extends Error {
  constructor() {
    super(isEnglish() ? 'Upload cancelled' : '上传已取消')
    this.name = 'UploadCancelled'
  }
}

export function uploadFile<T = any>(
  url: string,
  file: Blob,
  fields: Record<string, string> = {},
  onProgress?: (percent: number) => void,
  options: UploadOptions = {},
): Promise<T> {
  return new Promise((resolve, reject) => {
    const request = `POST ${url}`
    if (options.signal?.aborted) return reject(new UploadCancelled())
    const xhr = new XMLHttpRequest()
    xhr.open('POST', url)
    const form = new FormData()
    form.append('file', file)
    for (const [k, v] of Object.entries(fields)) form.append(k, v)
    xhr.upload.onprogress = (ev: ProgressEvent) => {
      if (ev.lengthComputable && ev.total > 0 && onProgress) onProgress(Math.round((ev.loaded / ev.total) * 100))
    }
    const abort = () => xhr.abort()
    options.signal?.addEventListener('abort', abort, { once: true })
    const settle = () => options.signal?.removeEventListener('abort', abort)
    xhr.onload = () => {
      settle()
      const body = parseBody(xhr.responseText || '')
      if (xhr.status >= 400) {
        reject(new ApiError(errorMessage(body, 'upload', xhr.status), xhr.status, body, false, request))
        return
      }
      resolve(unwrap(body) as T)
    }
    xhr.onerror = () => {
      settle()
      unreachableHook?.()
      reject(new NetworkError(request, undefined, isEnglish() ? 'Network error, upload failed' : '网络错误，上传失败'))
    }
    // Without these a cancelled or stalled upload would leave its caller
    // waiting for ever, with the page stuck in its uploading state.
    xhr.onabort = () => {
      settle()
      reject(new UploadCancelled())
    }
    xhr.ontimeout = () => {
      settle()
      reject(new Error(isEnglish() ? 'Upload timed out' : '上传超时'))
    }
    xhr.send(form)
  })
}

function clickLink(href: string, name: string): void {
  const a = document.createElement('a')
  a.href = href
  a.download = name
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
}

// The file name a reply names in its Content-Disposition header (the RFC
// 5987 form first), or '' when it names none.
export function dispositionName(header: string | null): string {
  if (!header) return ''
  // A name is a file's name, never a path: what follows the last separator.
  const base = (name: string) => name.split(/[\\/]/).pop()!.trim()
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header)
  if (star) {
    try {
      return base(decodeURIComponent(star[2].trim().replace(/^"|"$/g, '')))
    } catch {
      // fall through to the plain form
    }
  }
  const plain = /filename\s*=\s*("((?:[^"\\]|\\.)*)"|[^;]+)/i.exec(header)
  if (!plain) return ''
  return base(plain[2] !== undefined ? plain[2].replace(/\\(.)/g, '$1') : plain[1])
}

export interface Downloaded {
  // The name the file was saved under: the caller's, else the one the reply
  // names, else "download.bin".
  name: string
  password: string | null
}

export async function downloadNamed(url: string, name?: string, fallback = 'download.bin'): Promise<Downloaded> {
  let res: Response
  try {
    res = await fetch(url)
  } catch (e) {
    unreachableHook?.()
    throw new NetworkError(`GET ${url}`, e)
  }
  if (!res.ok) {
    let text = ''
    try {
      text = await res.text()
    } catch {
      text = ''
    }
    let body: any = null
    try {
      body = text === '' ? null : JSON.parse(text)
    } catch {
      body = null
    }
    throw new ApiError(errorMessage(body, 'download', res.status), res.status, body, false, `GET ${url}`)
  }
  const blob = await res.blob()
  const saved = name || dispositionName(res.headers.get('Content-Disposition')) || fallback
  const href = URL.createObjectURL(blob)
  clickLink(href, saved)
  setTimeout(() => URL.revokeObjectURL(href), 4000)
  return { name: saved, password: res.headers.get('X-P12-Password') }
}

export async function downloadFile(url: string, name?: string): Promise<string | null> {
  return (await downloadNamed(url, name || 'download.bin')).password
}

export function triggerDownload(url: string, name?: string): void {
  clickLink(url, name || '')
}
