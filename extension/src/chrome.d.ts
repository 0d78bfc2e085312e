// The small part of the extension API this extension uses.
declare namespace chrome {
  namespace runtime {
    interface MessageSender {
      tab?: { id?: number; windowId?: number; active?: boolean };
    }
    function sendMessage<T = unknown>(message: unknown): Promise<T>;
    const onMessage: {
      addListener(
        cb: (
          message: any,
          sender: MessageSender,
          sendResponse: (r: unknown) => void,
        ) => boolean | void,
      ): void;
    };
    function openOptionsPage(): Promise<void>;
  }
  namespace storage {
    const local: {
      get(keys: string[]): Promise<Record<string, unknown>>;
      set(items: Record<string, unknown>): Promise<void>;
    };
  }
  namespace tabs {
    const onRemoved: { addListener(cb: (tabId: number) => void): void };
  }
}
