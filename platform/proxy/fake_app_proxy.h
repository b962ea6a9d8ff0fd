// Test doubles of the app-proxy system side: flows driven by the test as the
// application would, and a system whose settings completion the test chooses.
// Thread-safe; completions run on the calling thread, outside any lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/proxy/app_proxy.h"

namespace kvr::platform::proxy {

// The error a fake flow completes pending and late operations with.
inline const Error kFakeFlowClosed{"fake-flow", 89 /* ECANCELED */};

// State shared by both kinds of fake flow.
class FakeFlowState {
 public:
  // Open result for the next open() (nothing: success).
  void setOpenError(OptionalError error);
  bool opened() const;
  bool readClosed() const;
  bool writeClosed() const;
  // The errors the provider closed the sides with (valid once closed).
  OptionalError readCloseError() const;
  OptionalError writeCloseError() const;
  // Waits until pred holds (it may call the accessors); false on time-out.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until both sides are closed.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  // Opens with the set result and reports it.
  void openFlow(Completion completion);
  void markReadClosed(OptionalError error);
  // False when the side was closed before; call with mutex_ held.
  bool markWriteClosedLocked(OptionalError error);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  OptionalError openError_;
  bool opened_ = false;
  bool readClosed_ = false, writeClosed_ = false;
  OptionalError readCloseError_, writeCloseError_;
};

class FakeTCPFlow final : public AppProxyTCPFlow, public FakeFlowState {
 public:
  FakeTCPFlow(FlowMetaData metaData, FlowEndpoint remote);

  const FlowMetaData& metaData() const override { return metaData_; }
  void open(std::optional<FlowEndpoint> localEndpoint, Completion completion) override;
  void closeReadWithError(OptionalError error) override;
  void closeWriteWithError(OptionalError error) override;
  FlowEndpoint remoteEndpoint() const override { return remote_; }
  void readData(ReadCompletion completion) override;
  void writeData(Bytes data, Completion completion) override;

  // --- the application's side ---
  // Sends bytes to the provider.
  void appSend(Bytes data);
  // Ends the application's sending side (the provider reads empty data).
  void appFinish();
  // The provider's next read fails with error.
  void appFailRead(Error error);
  // The provider's writes fail with error from now on.
  void setWriteError(OptionalError error);
  // Everything the provider wrote.
  Bytes received() const;
  std::size_t receivedSize() const;
  // True while the provider waits in readData().
  bool reading() const;

 private:
  struct Inbound {
    std::optional<Bytes> data;
    OptionalError error;
  };
  void pushInbound(Inbound in);

  const FlowMetaData metaData_;
  const FlowEndpoint remote_;
  std::deque<Inbound> inbound_;
  ReadCompletion pendingRead_;
  OptionalError writeError_;
  Bytes received_;
};

class FakeUDPFlow final : public AppProxyUDPFlow, public FakeFlowState {
 public:
  struct Datagram {
    Bytes data;
    FlowEndpoint endpoint;
  };
  explicit FakeUDPFlow(FlowMetaData metaData);

  const FlowMetaData& metaData() const override { return metaData_; }
  void open(std::optional<FlowEndpoint> localEndpoint, Completion completion) override;
  void closeReadWithError(OptionalError error) override;
  void closeWriteWithError(OptionalError error) override;
  void readDatagrams(ReadCompletion completion) override;
  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<FlowEndpoint> sentBy, Completion completion) override;

  // --- the application's side ---
  // Sends a batch: datagram i to endpoint i.
  void appSend(std::vector<Datagram> batch);
  // Hands the provider exactly these (possibly inconsistent) read results.
  void appSendRaw(std::optional<std::vector<Bytes>> datagrams, std::optional<std::vector<FlowEndpoint>> endpoints,
                  OptionalError error);
  // Ends the flow (the provider reads an empty batch).
  void appFinish();
  // Everything the provider wrote, with the endpoint it came from.
  std::vector<Datagram> received() const;
  std::size_t receivedCount() const;
  bool reading() const;

 private:
  struct Batch {
    std::optional<std::vector<Bytes>> datagrams;
    std::optional<std::vector<FlowEndpoint>> endpoints;
    OptionalError error;
  };
  void pushBatch(Batch batch);

  const FlowMetaData metaData_;
  std::deque<Batch> inbound_;
  ReadCompletion pendingRead_;
  std::vector<Datagram> received_;
};

class FakeProxySystem final : public ProxySystem {
 public:
  std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const override;
  void setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion) override;

  // --- control surface ---
  void setProtocolConfiguration(std::shared_ptr<const ProtocolConfiguration> configuration);
  // When automatic (the default), settings complete at once with the set error.
  void setAutoCompleteSettings(bool automatic, OptionalError error = std::nullopt);
  // Completes a held settings call; false when none is held.
  bool completeSettings(OptionalError error = std::nullopt);
  // Every settings value applied so far.
  std::vector<TransparentProxyNetworkSettings> appliedSettings() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProtocolConfiguration> configuration_;
  bool autoComplete_ = true;
  OptionalError autoError_;
  Completion held_;
  std::vector<TransparentProxyNetworkSettings> applied_;
};

}  // namespace kvr::platform::proxy
