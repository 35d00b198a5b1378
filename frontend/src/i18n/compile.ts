// The bundles' message syntax, compiled here rather than by the message
// library's general compiler, which the build leaves out: text with named
// placeholders ("{name}"), list placeholders ("{0}") and quoted literals
// ("{'@'}") for the characters the library's syntax reserves. A text is
// compiled once, on its first use.
import type { MessageCompiler, MessageContext, MessageFunction } from 'vue-i18n'

export type MessagePart = string | { named: string } | { list: number }

// Splits a text into literal runs and placeholders. A quoted literal may
// hold braces; an opening brace without its closing one stays literal text.
export function parseMessage(source: string): MessagePart[] {
  const parts: MessagePart[] = []
  let text = ''
  let i = 0
  while (i < source.length) {
    const open = source.indexOf('{', i)
    if (open < 0) break
    const quote = /^\s*'/.exec(source.slice(open + 1))
    const from = quote ? source.indexOf("'", open + 1 + quote[0].length) : open + 1
    const close = from < 0 ? -1 : source.indexOf('}', from)
    if (close < 0) break
    text += source.slice(i, open)
    const inner = source.slice(open + 1, close).trim()
    if (quote) {
      text += inner.slice(1, -1)
    } else {
      if (text) parts.push(text)
      text = ''
      parts.push(/^\d+$/.test(inner) ? { list: Number(inner) } : { named: inner })
    }
    i = close + 1
  }
  text += source.slice(i)
  if (text || !parts.length) parts.push(text)
  return parts
}

const compiled = new Map<string, MessageFunction<string>>()

// A placeholder's value as the library shows it: nothing for null or
// undefined, JSON for arrays and plain objects, else the value as text.
function display(v: unknown): string {
  if (v == null) return ''
  if (Array.isArray(v) || (typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype)) return JSON.stringify(v, null, 2)
  return String(v)
}

function build(parts: MessagePart[]): MessageFunction<string> {
  if (parts.length === 1 && typeof parts[0] === 'string') {
    const text = parts[0]
    return () => text
  }
  return (ctx: MessageContext<string>) => {
    let out = ''
    for (const p of parts) out += typeof p === 'string' ? p : display('named' in p ? ctx.named(p.named) : ctx.list(p.list))
    return out
  }
}

// A message that is not text (the bundles hold none) shows its key, as a
// missing one does.
export const compileMessage: MessageCompiler<string> = (source, { key }) => {
  if (typeof source !== 'string') return () => key
  let fn = compiled.get(source)
  if (!fn) {
    fn = build(parseMessage(source))
    compiled.set(source, fn)
  }
  return fn
}
