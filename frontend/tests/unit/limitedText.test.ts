import { describe, expect, test } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import LimitedText from '@/pages/versions/LimitedText.vue'

function field(rows = 0, start = '') {
  const model = ref(start)
  const w = mount(LimitedText, {
    props: { modelValue: model.value, limit: 5, rows, 'onUpdate:modelValue': (v: string) => { model.value = v; void w.setProps({ modelValue: v }) } },
  })
  const el = w.find(rows ? 'textarea' : 'input').element as HTMLInputElement
  return { w, el, model }
}

async function type(el: HTMLInputElement, value: string, composing = false) {
  el.value = value
  el.dispatchEvent(new InputEvent('input', { isComposing: composing }))
  await nextTick()
}

describe.each([0, 2])('limited text (rows %i)', (rows) => {
  test.each([
    ['abc', 'abc', '3/5'],
    ['abcdefg', 'abcde', '5/5'],
    ['潮汐与月相表', '潮汐与月相', '5/5'],
    ['😀😀😀😀😀😀', '😀😀😀😀😀', '5/5'],
  ])('typing %j keeps %j', async (typed, kept, counter) => {
    const { w, el, model } = field(rows)
    await type(el, typed)
    expect(model.value).toBe(kept)
    expect(el.value).toBe(kept)
    expect(w.find('[data-testid=counter]').text()).toBe(counter)
  })

  test('nothing is cut while composing; the end of the composition cuts', async () => {
    const { w, el, model } = field(rows, '一二三')
    el.dispatchEvent(new CompositionEvent('compositionstart'))
    await type(el, '一二三chaox', true)
    expect(el.value).toBe('一二三chaox')
    expect(model.value).toBe('一二三chaox')
    expect(w.find('[data-testid=counter]').text()).toBe('8/5')
    el.value = '一二三潮汐表'
    el.dispatchEvent(new CompositionEvent('compositionend'))
    await nextTick()
    expect(el.value).toBe('一二三潮汐')
    expect(model.value).toBe('一二三潮汐')
    expect(w.find('[data-testid=counter]').text()).toBe('5/5')
  })
})
