// A field's label names the first control inside it: the field hands out
// its id once, to the first input, text area or select that asks.
import { inject, provide } from 'vue'

const KEY = Symbol('bc-field')
let seq = 0

export interface FieldSlot {
  id: string
  taken: boolean
}

export function provideFieldId(given?: string): FieldSlot {
  const slot: FieldSlot = { id: given || `bc-field-${++seq}`, taken: !!given }
  provide(KEY, slot)
  return slot
}

// The id a control takes: its own, else its field's when still free.
export function claimFieldId(own?: string): string | undefined {
  if (own) return own
  const slot = inject<FieldSlot | null>(KEY, null)
  if (!slot || slot.taken) return undefined
  slot.taken = true
  return slot.id
}
